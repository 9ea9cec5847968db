// One test server of a kind for the whole test program, started on first use and stopped at exit,
// so that each test pays only for what it makes on it. A failed start is remembered: later tests
// fail at once with the same error instead of trying again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace kiv::testsupport {

// `T::Start()` returns Result<std::unique_ptr<T>>.
template <class T>
Result<T*> StartOnce() {
  static std::mutex mu;
  static std::unique_ptr<T> server;
  static std::optional<Error> failed;
  std::lock_guard lock(mu);
  if (failed) return Fail(*failed);
  if (!server) {
    auto started = T::Start();
    if (!started) {
      failed = started.error();
      return Fail(started.error());
    }
    server = std::move(*started);
  }
  return server.get();
}

}  // namespace kiv::testsupport
