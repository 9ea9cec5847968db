/*
 * Collapses a burst of triggers into one action: each trigger replaces the stored action and
 * restarts a single-shot timer, so only the last action runs, one delay after the last trigger.
 */
#include "sync/Debouncer.h"

#include <QThread>

namespace kiv::tray {

Debouncer::Debouncer(std::chrono::milliseconds delay, QObject* parent)
    : QObject(parent), delay_(delay) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Moving the action out before running it lets the action itself call debounce and schedule a
    // fresh one.
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    if (action) action();
  });
}

void Debouncer::debounce(std::function<void()> action) {
  // From other threads the call is queued to this object's thread, so the timer and the stored
  // action are touched only there.
  if (QThread::currentThread() == thread()) {
    schedule(std::move(action));
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, action = std::move(action)]() mutable { schedule(std::move(action)); },
      Qt::QueuedConnection);
}

void Debouncer::schedule(std::function<void()> action) {
  action_ = std::move(action);
  timer_.start(delay_);
}

}  // namespace kiv::tray
