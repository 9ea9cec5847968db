/*
 * Runs a program in a forked child whose stdin, stdout and stderr are pipes, feeds it text and
 * collects both outputs until it exits. Run makes the pipes and forks; the child rewires them and
 * execs, while the parent keeps the other ends, pumps them until both outputs close, then waits
 * and folds the wait status into one number. An optional thread signals the child after a delay so
 * tests can interrupt it mid-run.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kiv::e2e {

namespace {

// Runs only in the child: dup2 copies onto 0, 1 and 2 without close-on-exec, so those survive
// execv while every O_CLOEXEC pipe end closes. Exit 126 means chdir failed, 127 that execv
// returned.
void childExec(const std::vector<std::string>& argv, const RunOptions& opts, int in, int out,
               int err) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (const auto& name : opts.unsetEnv) unsetenv(name.c_str());
  for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Feeds stdin and drains both output pipes until the child closes them.
void pump(int in, int out, int err, const std::string& input, RunResult& r) {
  size_t written = 0;
  // With nothing to send, stdin closes at once so the child reads end of file instead of waiting.
  if (input.empty()) {
    close(in);
    in = -1;
  }
  while (out >= 0 || err >= 0) {
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out : err) = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (in >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(in);
        in = -1;
      }
    }
  }
  if (in >= 0) close(in);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // A write to a child that already exited then fails with EPIPE instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid == 0) childExec(argv, opts, in[0], out[1], err[1]);
  // The parent drops the child's ends so that reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  std::thread signaller;
  if (opts.signal != 0) {
    signaller = std::thread([pid, &opts] {
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.signalAfterMs));
      kill(pid, opts.signal);
    });
  }
  pump(in[1], out[0], err[0], opts.stdinText, r);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (signaller.joinable()) signaller.join();
  // A signal death maps above 128: SIGKILL (9) gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

RunResult RunKiv(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{KIV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, opts);
}

}  // namespace kiv::e2e
