// Cancellation token for one command run. SIGINT and SIGTERM cancel it (see SignalScope);
// server calls, retry waits and transfer loops observe it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace kiv {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sleeps for `d` or until cancelled, whichever comes first. Returns false when cancelled.
  bool SleepFor(std::chrono::milliseconds d) const;
  // The cancellation error ("context canceled"), classified by IsCancelled().
  static Error CancelledErr();

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// While alive, SIGINT and SIGTERM cancel `ctx` instead of ending the process. The previous
// signal dispositions come back when it is destroyed. One scope at a time per process.
class SignalScope {
 public:
  explicit SignalScope(Context& ctx);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  Context& ctx_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace kiv
