// Continuing work on the main thread once a background run has finished.
#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <type_traits>

namespace kiv::tray {

// Runs `f` with the future's result on the main thread, unless `receiver` is gone by then (then
// the returned future carries a default value: nothing, or a cancelled future). Continuations
// never run on an object that was dropped while its run was in flight.
template <class T, class F>
auto continueOnMain(QFuture<T> future, QObject* receiver, F f) {
  QPointer<QObject> guard(receiver);
  if constexpr (std::is_void_v<T>) {
    using R = std::invoke_result_t<F>;
    return future.then(QCoreApplication::instance(), [guard, f = std::move(f)]() mutable -> R {
      if (!guard) return R();
      return f();
    });
  } else {
    using R = std::invoke_result_t<F, T>;
    return future.then(QCoreApplication::instance(),
                       [guard, f = std::move(f)](T value) mutable -> R {
                         if (!guard) return R();
                         return f(std::move(value));
                       });
  }
}

}  // namespace kiv::tray
