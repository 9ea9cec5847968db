// Runs a real kiv-server for tests: on 127.0.0.1 with a free port and a temporary data
// directory, and signs users in through its API. The server stops (and the directory goes)
// when the harness is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::testsupport {

struct ServerOptions {
  // Sign-in tokens come back in the magic-link response instead of the outbox.
  bool DevLogin = true;
  std::optional<int64_t> QuotaBytes;
  // postgresql://... : the metadata lives there (see support/postgres.h) and the data
  // directory holds only the blobs.
  std::string DatabaseURL;
  // s3://... : the file contents live in that object store (see support/swift.h), with the
  // credentials taken from this process's environment.
  std::string BlobsURL;
  // A data directory of the caller's, which several servers may share; by default each server
  // gets its own temporary one.
  std::string DataDir;
  std::vector<std::string> ExtraArgs;
};

// Options for a kiv-server on a new test database and a new bucket of the test Swift: what
// several servers sharing one deployment would be given. nullopt, with `why` set, where
// PostgreSQL or Swift is not installed.
Result<std::optional<ServerOptions>> PostgresAndS3(std::string* why);

class ServerHarness {
 public:
  static Result<std::unique_ptr<ServerHarness>> Start(ServerOptions opts = {});
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  // "http://127.0.0.1:PORT"; a restart may change the port.
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& DataDir() const { return dataDir_; }
  // What the server printed so far (standard output and error).
  std::string Output() const;

  // Signs `email` in (magic link, then verify) and returns the session token. Without dev
  // login the token is taken from the server's outbox.
  Result<std::string> SignIn(const std::string& email);

  // Sends SIGTERM and waits; fails unless the server exited with status 0.
  Status Stop();
  // Stops and starts again on the same data directory.
  Status Restart();
  // SIGKILL, as a crash or a power cut would end it, then starts again on the same data.
  Status KillAndRestart();

 private:
  ServerHarness(ServerOptions opts, std::string root);
  Status launch();

  ServerOptions opts_;
  std::string root_;
  std::string dataDir_;
  std::string logPath_;
  std::string baseURL_;
  pid_t pid_ = -1;
};

}  // namespace kiv::testsupport
