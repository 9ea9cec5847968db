#include "base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kiv {

void Context::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool Context::SleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return Cancelled(); });
}

Error Context::CancelledErr() { return Error::WithPayload("context canceled", CancelledError{}); }

namespace {

// Written by the handler, read by the watcher thread: a pipe is the async-signal-safe way to
// get from a signal handler to code that may lock a mutex.
std::atomic<int> signalPipeWrite{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = signalPipeWrite.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

struct sigaction oldInt, oldTerm;

}  // namespace

SignalScope::SignalScope(Context& ctx) : ctx_(ctx) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;
  signalPipeWrite.store(pipe_[1]);
  watcher_ = std::thread([this] {
    unsigned char b;
    for (;;) {
      ssize_t n = read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0 is our own stop request
      ctx_.Cancel();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
}

SignalScope::~SignalScope() {
  if (pipe_[0] < 0) return;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  signalPipeWrite.store(-1);
  unsigned char stop = 0;
  [[maybe_unused]] ssize_t n = write(pipe_[1], &stop, 1);
  watcher_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace kiv
