// Collapses a burst of triggers into one action, run a fixed delay after the last trigger.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace kiv::tray {

class Debouncer : public QObject {
  Q_OBJECT

 public:
  explicit Debouncer(std::chrono::milliseconds delay, QObject* parent = nullptr);

  // Replaces any scheduled action with `action` and runs it `delay` from now. Safe to call from
  // any thread; the action runs on this object's thread. Destroying the debouncer drops the
  // scheduled action.
  void debounce(std::function<void()> action);

  std::chrono::milliseconds delay() const { return delay_; }

 private:
  void schedule(std::function<void()> action);

  std::chrono::milliseconds delay_;
  QTimer timer_;
  std::function<void()> action_;
};

}  // namespace kiv::tray
