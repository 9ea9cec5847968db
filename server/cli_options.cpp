#include "server/cli_options.h"

namespace kiv::server {

void DefineCommandLine(CLI::App& app, CommandLine& into) {
  app.name("kiv-server");
  app.description("kiv-server: a self-hostable server for the Kiv HTTP API");
  Options& opts = into.Opts;
  app.add_option("--listen", into.Listen,
                 "address to listen on, HOST:PORT (port 0 takes a free one)")
      ->capture_default_str();
  app.add_option("--data", opts.DataDir, "data directory")->capture_default_str();
  app.add_option("--database", opts.DatabaseURL,
                 "keep the metadata in PostgreSQL (postgresql://...); --data then holds only "
                 "the blobs, and every kiv-server given the same two shares them");
  app.add_flag("--dev-login", opts.DevLogin,
               "return sign-in tokens in the response instead of mailing them (development)");
  app.add_option("--quota-bytes", into.QuotaBytes, "most bytes each user may store")
      ->check(CLI::PositiveNumber);
  app.add_option("--public-url", opts.PublicURL,
                 "base URL people reach the server at, used in sign-in mails");
  auto* cert = app.add_option("--tls-cert", opts.TLSCert, "TLS certificate chain (PEM)")
                   ->check(CLI::ExistingFile);
  auto* key =
      app.add_option("--tls-key", opts.TLSKey, "TLS private key (PEM)")->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
}

}  // namespace kiv::server
