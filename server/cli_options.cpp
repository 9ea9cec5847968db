/*
 * DefineCommandLine names the program and binds each flag to a field of CommandLine, mostly inside
 * its Options. The one exception is --listen, which lands in CommandLine's own field for the
 * caller to check after parsing; --quota-bytes does too. Validators attached here reject bad
 * values while CLI11 parses, before any server code runs.
 */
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
  app.add_option("--blobs", opts.BlobsURL,
                 "keep file contents in an S3-compatible object store, "
                 "s3://BUCKET?endpoint=URL&region=REGION (path-style requests; needs --database; "
                 "credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and optionally "
                 "AWS_SESSION_TOKEN; region also from AWS_REGION); --data then holds only uploads "
                 "being received");
  app.add_flag("--dev-login", opts.DevLogin,
               "return sign-in tokens in the response instead of mailing them (development)");
  // PositiveNumber refuses 0 and negatives, so QuotaBytes keeps its default of 0 only when the
  // flag is absent.
  app.add_option("--quota-bytes", into.QuotaBytes, "most bytes each user may store")
      ->check(CLI::PositiveNumber);
  app.add_option("--public-url", opts.PublicURL,
                 "base URL people reach the server at, used in sign-in mails");
  // ExistingFile only checks that the path exists when parsing; whether it holds a usable PEM is
  // found out later.
  auto* cert = app.add_option("--tls-cert", opts.TLSCert, "TLS certificate chain (PEM)")
                   ->check(CLI::ExistingFile);
  auto* key =
      app.add_option("--tls-key", opts.TLSKey, "TLS private key (PEM)")->check(CLI::ExistingFile);
  // The two needs calls together make giving either flag without the other a parse error.
  cert->needs(key);
  key->needs(cert);
  // Slow or stalled clients: what a connection may hold, and for how long.
  ConnectionLimits& conn = opts.Connections;
  app.add_option("--header-timeout", conn.HeaderTimeout,
                 "seconds a request's headers may take to arrive, counted from their first byte "
                 "(from the accept on a new connection); then 408")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--min-transfer-rate", conn.MinRate,
                 "bytes per second a request or response body must average over "
                 "--stall-timeout; a slower transfer is cut off")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--stall-timeout", conn.StallTimeout,
                 "seconds a body transfer may stall; also the window --min-transfer-rate is "
                 "measured over")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // NonNegativeNumber admits 0, which the help defines as no cap, whereas the timeout and rate
  // options above require a positive value.
  app.add_option("--max-connections-per-address", conn.MaxPerAddress,
                 "open connections one client address (IPv6: one /64) may hold; more are closed "
                 "at once. --trusted-proxy addresses are not capped (0: no cap)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The limits are counted in this process's memory: with several servers behind one address,
  // each allows this much on its own.
  RateLimitOptions& lim = opts.Limits;
  // The rate-limit counts also accept 0, documented as turning that limit off.
  app.add_option("--magic-link-limit-email", lim.MagicLinksPerEmail,
                 "most sign-in links sent to one e-mail address in 15 minutes (0: no limit)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--magic-link-limit-address", lim.MagicLinksPerAddress,
                 "most sign-in links one client address may ask for in 10 minutes (0: no limit)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--failed-token-limit", lim.FailedTokensPerAddress,
                 "most unknown or expired tokens one client address may present in a minute "
                 "before it is refused for the rest of that minute (0: no limit)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // take_all keeps every value given, across repeated flags, in TrustedProxies.
  app.add_option("--trusted-proxy", lim.TrustedProxies,
                 "address of a reverse proxy whose X-Forwarded-For header names the client, for "
                 "the rate limits (repeatable; by default the header is ignored)")
      ->take_all()
      ->check(CLI::Validator(
          [](std::string& addr) {
            // A CLI11 validator reports success with an empty string and failure with the message
            // it returns; ADDR is the name shown for the check.
            return IsIPAddress(addr) ? std::string() : "not an IP address: " + addr;
          },
          "ADDR"));
}

}  // namespace kiv::server
