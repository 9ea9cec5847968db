// A private PostgreSQL server for tests, from the Debian packages that scripts/setup.sh
// installs: a cluster in a temporary directory, listening on a free 127.0.0.1 port, run as the
// `postgres` user when the tests run as root (PostgreSQL refuses root). It stops, and its
// directory goes, when the object is destroyed; if the test program dies first, the server gets
// SIGINT (a fast shutdown) from the kernel.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace kiv::testsupport {

class PostgresServer {
 public:
  // The directory holding initdb and postgres, newest version first; empty when not installed.
  static std::string BinDir();
  static Result<std::unique_ptr<PostgresServer>> Start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database; returns its postgresql:// URL.
  Result<std::string> CreateDatabase();
  int Port() const { return port_; }

 private:
  PostgresServer(std::string bin, std::string root)
      : bin_(std::move(bin)), root_(std::move(root)) {}
  Status launch();
  void stop();

  std::string bin_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

// The test program's one server, started on first use (later calls return the same one) and
// stopped at exit, so that each test pays only for a database of its own. nullptr when the
// PostgreSQL binaries are not installed; `why` then says so. A server that is installed but
// cannot start is an error.
Result<PostgresServer*> SharedPostgres(std::string* why);

// The URL of a new empty database on that server; nullopt, with `why` set, where PostgreSQL is
// not installed.
Result<std::optional<std::string>> NewTestDatabase(std::string* why);

}  // namespace kiv::testsupport
