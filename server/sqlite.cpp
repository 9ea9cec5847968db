#include "server/sqlite.h"

#include <cerrno>
#include <cstring>

#include "server/store.h"

namespace kiv::server {
namespace {

// An SQLite failure; one for want of disk space (SQLITE_FULL, or a write that failed with
// ENOSPC or EDQUOT) is marked so that the request answers that storage is full.
Error sqliteError(std::string message, int rc, sqlite3* db) {
  int sys = db ? sqlite3_system_errno(db) : 0;
  if ((rc & 0xff) == SQLITE_FULL ||
      ((rc & 0xff) == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT))) {
    return Error::WithPayload(std::move(message), StorageFull{});
  }
  return Error(std::move(message));
}

}  // namespace

Statement::Statement(Database& db, const char* sql) : db_(db.db_) {
  auto [it, added] = db.kept_.try_emplace(sql);
  Database::Kept& kept = it->second;
  if (!added && !kept.busy) {
    stmt_ = kept.stmt;
  } else {
    // A statement still in use (the same SQL twice at once) gets a private copy.
    error_ = sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
    if (!added) return;
    if (error_ != SQLITE_OK) {
      db.kept_.erase(it);
      return;
    }
    kept.stmt = stmt_;
  }
  kept.busy = true;
  cachedBusy_ = &kept.busy;  // map nodes stay put when the map grows
}

Statement::~Statement() {
  if (!cachedBusy_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *cachedBusy_ = false;
}

Statement& Statement::Bind(std::string_view text) {
  if (error_ == SQLITE_OK) {
    error_ =
        sqlite3_bind_text64(stmt_, next_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  ++next_;
  return *this;
}

Statement& Statement::Bind(int64_t value) {
  if (error_ == SQLITE_OK) error_ = sqlite3_bind_int64(stmt_, next_, value);
  ++next_;
  return *this;
}

Statement& Statement::Bind(const std::optional<std::string>& text) {
  if (text) return Bind(std::string_view(*text));
  if (error_ == SQLITE_OK) error_ = sqlite3_bind_null(stmt_, next_);
  ++next_;
  return *this;
}

Statement& Statement::Bind(std::optional<double> value) {
  if (error_ == SQLITE_OK) {
    error_ = value ? sqlite3_bind_double(stmt_, next_, *value) : sqlite3_bind_null(stmt_, next_);
  }
  ++next_;
  return *this;
}

Result<bool> Statement::Step() {
  if (error_ != SQLITE_OK) return Fail(std::string("sqlite: ") + sqlite3_errstr(error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  error_ = rc;
  return Fail(sqliteError(std::string("sqlite: ") + sqlite3_errmsg(db_), rc, db_));
}

Status Statement::Run() {
  auto r = Step();
  if (!r) return Fail(r.error());
  return {};
}

std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::OptText(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return Text(col);
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<double> Statement::OptReal(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}

Database::~Database() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.stmt);
  sqlite3_close_v2(db_);
}

Status Database::Open(const std::string& path, bool readOnly) {
  const int mode = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, mode | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return Fail("open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db_, 5000);
  return {};
}

Status Database::Exec(const char* sql) {
  // A single statement ("COMMIT") is kept like any other; scripts run once and are not.
  if (std::strchr(sql, ';') == nullptr) return Prepare(sql).Run();
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return Fail(sqliteError("sqlite: " + text, rc, db_));
  }
  return {};
}

Result<ReadPool::Lease> ReadPool::Acquire() {
  std::unique_ptr<Database> db;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!db) {
    db = std::make_unique<Database>();
    if (auto st = db->Open(path_, /*readOnly=*/true); !st) return Fail(st.error());
    // Pages are in the system's file cache as well: a small cache each keeps many connections
    // cheap (the default is 2 MiB).
    if (auto st = db->Exec("PRAGMA cache_size = -512"); !st) return Fail(st.error());
  }
  return Lease(db.release(), [this](Database* d) { release(d); });
}

void ReadPool::release(Database* db) {
  std::unique_ptr<Database> owned(db);
  std::lock_guard lock(mu_);
  if (idle_.size() < kept_) idle_.push_back(std::move(owned));
}

}  // namespace kiv::server
