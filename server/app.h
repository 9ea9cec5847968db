// What the request handlers share: the options the server was started with, the store, and
// the sign-in mail outbox.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/http_conn.h"
#include "server/rate_limit.h"
#include "server/store.h"

namespace kiv::server {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 8787;
  // The SQLite database and the blobs; with DatabaseURL, the blobs alone.
  std::string DataDir = "./kiv-data";
  // postgresql://... to keep the metadata in PostgreSQL, shared by any number of servers.
  std::string DatabaseURL;
  // s3://BUCKET?endpoint=URL&region=R to keep the file contents in an object store (with
  // DatabaseURL); empty keeps them under DataDir.
  std::string BlobsURL;
  // Hand magic tokens back in the response instead of mailing them.
  bool DevLogin = false;
  std::optional<int64_t> QuotaBytes;
  // The base URL people reach the server at; empty means the listening address.
  std::string PublicURL;
  std::string TLSCert;
  std::string TLSKey;
  RateLimitOptions Limits;
  ConnectionLimits Connections;
};

class App {
 public:
  App(Options opts, std::unique_ptr<Store> store)
      : opts_(std::move(opts)), store_(std::move(store)), limits_(opts_.Limits) {}

  const Options& Opts() const { return opts_; }
  Store& Data() { return *store_; }
  RateLimits& Limits() { return limits_; }
  const std::string& PublicURL() const { return publicURL_; }
  void SetPublicURL(std::string url) { publicURL_ = std::move(url); }

  // "Mails" a sign-in link: appends it to DATA/outbox.log and prints it on standard output.
  Status Mail(const std::string& email, const std::string& token);
  // One line on standard output, flushed; lines from several threads never interleave.
  void Print(const std::string& line);

 private:
  Options opts_;
  std::unique_ptr<Store> store_;
  RateLimits limits_;
  std::string publicURL_;
  std::mutex outputMu_;
};

void RegisterAuthRoutes(httplib::Server& srv, App& app);
void RegisterRepoRoutes(httplib::Server& srv, App& app);
void RegisterSyncRoutes(httplib::Server& srv, App& app);
void RegisterPushRoute(httplib::Server& srv, App& app);
void RegisterPublishRoutes(httplib::Server& srv, App& app);

}  // namespace kiv::server
