// A thin adapter over SQLite: one connection, prepared statements with bound parameters.
// SQL text is always a constant; values from requests only ever travel as bound parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::server {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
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
  int next_ = 1;
  int error_ = SQLITE_OK;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Status Open(const std::string& path);
  // Runs constant SQL (schema, pragmas, transaction control).
  Status Exec(const char* sql);
  Statement Prepare(const char* sql) { return Statement(db_, sql); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // Rows changed on this connection since it opened.
  int64_t TotalChanges() const { return sqlite3_total_changes64(db_); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kiv::server
