// kiv-server: a self-hostable server for the Kiv HTTP API.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "server/server.h"

namespace {

using kiv::server::Options;

int fail(const std::string& message) {
  std::fprintf(stderr, "kiv-server: %s\n", message.c_str());
  return 1;
}

// Parses the command line into `opts`; returns an exit status when the program should end.
std::optional<int> parseFlags(int argc, char** argv, Options& opts) {
  CLI::App cli{"kiv-server: a self-hostable server for the Kiv HTTP API"};
  std::string listen = "127.0.0.1:8787";
  int64_t quota = 0;
  cli.add_option("--listen", listen, "address to listen on, HOST:PORT (port 0 takes a free one)")
      ->capture_default_str();
  cli.add_option("--data", opts.DataDir, "data directory")->capture_default_str();
  cli.add_option("--database", opts.DatabaseURL,
                 "keep the metadata in PostgreSQL (postgresql://...); --data then holds only "
                 "the blobs, and every kiv-server given the same two shares them");
  cli.add_flag("--dev-login", opts.DevLogin,
               "return sign-in tokens in the response instead of mailing them (development)");
  cli.add_option("--quota-bytes", quota, "most bytes each user may store")
      ->check(CLI::PositiveNumber);
  cli.add_option("--public-url", opts.PublicURL,
                 "base URL people reach the server at, used in sign-in mails");
  auto* cert = cli.add_option("--tls-cert", opts.TLSCert, "TLS certificate chain (PEM)")
                   ->check(CLI::ExistingFile);
  auto* key =
      cli.add_option("--tls-key", opts.TLSKey, "TLS private key (PEM)")->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;  // --help, or a usage error
  }
  if (quota > 0) opts.QuotaBytes = quota;
  if (!kiv::server::ParseListenAddress(listen, &opts.Host, &opts.Port)) {
    return fail("--listen must be HOST:PORT, got \"" + listen + "\"");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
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
