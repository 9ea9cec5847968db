// A thin adapter over libpq: connections, results, and a bounded pool of connections.
// SQL text is always a constant; values from requests only ever travel as parameters ($1, $2...),
// sent as text.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::server {

// Carried by errors the server reported, to tell them apart by SQLSTATE ("23505" for a unique
// violation, "40P01" for a deadlock...).
struct PgError {
  std::string SQLState;
};
// True when `e` is a server error with that SQLSTATE.
bool IsPgError(const Error& e, const char* sqlState);

// One parameter: text, or SQL NULL.
using PgParam = std::optional<std::string>;
PgParam PgInt(int64_t v);
PgParam PgReal(std::optional<double> v);
// A text[] literal for "= ANY($n::text[])".
PgParam PgTextArray(const std::vector<std::string>& items);

class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r, PQclear) {}

  int Rows() const { return PQntuples(r_.get()); }
  // Rows a command changed (INSERT, UPDATE, DELETE).
  int64_t Affected() const;
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string Text(int row, int col) const;
  std::optional<std::string> OptText(int row, int col) const;
  int64_t Int(int row, int col) const;
  std::optional<double> OptReal(int row, int col) const;
  bool Bool(int row, int col) const { return Text(row, col) == "t"; }

 private:
  friend class PgConn;
  std::shared_ptr<PGresult> r_;
};

// Not thread-safe: one caller at a time, which the pool's leases ensure.
class PgConn {
 public:
  static Result<std::unique_ptr<PgConn>> Connect(const std::string& url);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  Result<PgResult> Exec(const char* sql, const std::vector<PgParam>& params = {});
  // Runs several statements separated by ";" (no parameters): schema steps.
  Status ExecScript(const char* sql);
  // Runs `body` in a transaction and commits; rolls back when it fails.
  Status Transaction(const std::function<Status()>& body, const char* begin = "BEGIN");
  // Whether the connection still works; a broken one is not given out again.
  bool Healthy() const { return PQstatus(c_) == CONNECTION_OK; }
  // Rolls back a transaction a caller left open, so that the next one starts clean.
  void EndTransaction();

 private:
  explicit PgConn(PGconn* c) : c_(c) {}
  Status check(const PgResult& res);
  PGconn* c_;
};

// Up to `limit` connections to one database, each used by one caller at a time; a caller waits
// while all are busy. Broken connections are replaced on the next use.
class PgPool {
 public:
  using Lease = std::unique_ptr<PgConn, std::function<void(PgConn*)>>;

  PgPool(std::string url, size_t limit) : url_(std::move(url)), limit_(limit) {}
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // The pool must outlive the lease.
  Result<Lease> Acquire();

 private:
  void release(PgConn* c);

  const std::string url_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t open_ = 0;
  std::vector<std::unique_ptr<PgConn>> idle_;
};

}  // namespace kiv::server
