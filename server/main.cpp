// kiv-server: a self-hostable server for the Kiv HTTP API.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "server/cli_options.h"
#include "server/server.h"

namespace {

using kiv::server::Options;

int fail(const std::string& message) {
  std::fprintf(stderr, "kiv-server: %s\n", message.c_str());
  return 1;
}

// Parses the command line into `opts`; returns an exit status when the program should end.
std::optional<int> parseFlags(int argc, char** argv, Options& opts) {
  CLI::App cli;
  kiv::server::CommandLine line;
  kiv::server::DefineCommandLine(cli, line);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;  // --help, or a usage error
  }
  opts = std::move(line.Opts);
  if (line.QuotaBytes > 0) opts.QuotaBytes = line.QuotaBytes;
  if (!kiv::server::ParseListenAddress(line.Listen, &opts.Host, &opts.Port)) {
    return fail("--listen must be HOST:PORT, got \"" + line.Listen + "\"");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // The database, the outbox and the blobs are the users' data: nothing the server creates is
  // for other local users to read.
  umask(077);
  Options opts;
  if (auto exit = parseFlags(argc, argv, opts)) return *exit;

  // Block the stop signals in every thread; one thread waits for them and stops the server.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);  // sent by main itself when serving ends on its own
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every open connection is a descriptor, and idle ones no longer cost a thread: take all the
  // descriptors the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  auto server = kiv::server::Server::Create(opts);
  if (!server) return fail(server.error().Message());
  auto url = (*server)->Bind();
  if (!url) return fail(url.error().Message());

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig != SIGUSR1) (*server)->Stop();
  });
  std::printf("Listening on %s\n", url->c_str());
  std::fflush(stdout);
  auto served = (*server)->Serve();
  kill(getpid(), SIGUSR1);
  waiter.join();
  if (!served) return fail(served.error().Message());
  return 0;
}
