// A thin adapter over SQLite: connections, prepared statements with bound parameters, and a
// pool of read-only connections.
// SQL text is always a constant; values from requests only ever travel as bound parameters.
// The connection keeps each statement it prepared for reuse: parsing cost more than running.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kiv::server {

class Database;

// Not thread-safe, like the connection it comes from: callers serialise all use.
class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters bind in order, from the first "?" on.
  Statement& Bind(std::string_view text);
  Statement& Bind(const std::string& text) { return Bind(std::string_view(text)); }
  Statement& Bind(const char* text) { return Bind(std::string_view(text)); }
  Statement& Bind(int64_t value);
  Statement& Bind(const std::optional<std::string>& text);
  Statement& Bind(std::optional<double> value);

  // Advances to the next row: true when there is one, false when done.
  Result<bool> Step();
  // Runs a statement that returns no rows.
  Status Run();

  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  int64_t Int(int col) const;
  std::optional<double> OptReal(int col) const;

 private:
  Status bindResult(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* cachedBusy_ = nullptr;  // set when the statement is the connection's kept one
  int next_ = 1;
  int error_ = SQLITE_OK;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Status Open(const std::string& path, bool readOnly = false);
  // Runs constant SQL (schema, pragmas, transaction control).
  Status Exec(const char* sql);
  Statement Prepare(const char* sql) { return Statement(*this, sql); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // Rows changed on this connection since it opened.
  int64_t TotalChanges() const { return sqlite3_total_changes64(db_); }

 private:
  friend class Statement;
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  sqlite3* db_ = nullptr;
  // By SQL text. The texts are constants, so the map stays small.
  std::unordered_map<std::string, Kept> kept_;
};

// Read-only connections to one database, each used by one caller at a time. In WAL mode they
// read beside the writer and each other, every statement from a consistent snapshot. A few
// stay open between uses; more are opened while many callers read at once.
class ReadPool {
 public:
  using Lease = std::unique_ptr<Database, std::function<void(Database*)>>;

  ReadPool(std::string path, size_t kept) : path_(std::move(path)), kept_(kept) {}
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A connection for the caller alone; it goes back to the pool when the lease ends, and the
  // pool must outlive the lease.
  Result<Lease> Acquire();

 private:
  void release(Database* db);

  const std::string path_;
  const size_t kept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Database>> idle_;
};

}  // namespace kiv::server
