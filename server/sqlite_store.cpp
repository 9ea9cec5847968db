#include "server/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>

#include "server/crypto.h"

namespace kiv::server {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  username TEXT UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS magic_links(
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS repos(
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id),
  slug TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  visibility TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS repos_owner ON repos(owner_id);
CREATE TABLE IF NOT EXISTS files(
  id TEXT PRIMARY KEY,
  repo_id TEXT NOT NULL REFERENCES repos(id),
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  last_modified TEXT NOT NULL,
  visibility TEXT NOT NULL,
  caption TEXT,
  sort_order REAL,
  created_at TEXT NOT NULL,
  UNIQUE(repo_id, path));
CREATE INDEX IF NOT EXISTS files_sha ON files(sha256);
)sql";

// Each step takes the database from the version before to its own, in one transaction with the
// new version number; a new database takes them all.
//   2: `unsynced` marks file rows stored since the contents were last synced.
//   3: `superseded` keeps the synced version of a path that an upload replaced, until the next
//      sync makes the replacement durable; start-up puts it back if the replacement was lost.
//   4: `stored_bytes` holds the sum of the sizes of each user's file rows, kept by triggers in
//      the transaction of every change to those rows, so a quota check does not add them up.
constexpr const char* kMigrations[] = {
    "ALTER TABLE files ADD COLUMN unsynced INTEGER NOT NULL DEFAULT 0",
    R"sql(CREATE TABLE superseded(
  id TEXT NOT NULL,
  repo_id TEXT NOT NULL,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  last_modified TEXT NOT NULL,
  visibility TEXT NOT NULL,
  caption TEXT,
  sort_order REAL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(repo_id, path)))sql",
    R"sql(ALTER TABLE users ADD COLUMN stored_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE users SET stored_bytes = (SELECT COALESCE(SUM(f.size), 0) FROM files f
  JOIN repos r ON f.repo_id = r.id WHERE r.owner_id = users.id);
CREATE TRIGGER files_added AFTER INSERT ON files BEGIN
  UPDATE users SET stored_bytes = stored_bytes + NEW.size
    WHERE id = (SELECT owner_id FROM repos WHERE id = NEW.repo_id);
END;
CREATE TRIGGER files_removed AFTER DELETE ON files BEGIN
  UPDATE users SET stored_bytes = stored_bytes - OLD.size
    WHERE id = (SELECT owner_id FROM repos WHERE id = OLD.repo_id);
END;
CREATE TRIGGER files_resized AFTER UPDATE OF size, repo_id ON files BEGIN
  UPDATE users SET stored_bytes = stored_bytes - OLD.size
    WHERE id = (SELECT owner_id FROM repos WHERE id = OLD.repo_id);
  UPDATE users SET stored_bytes = stored_bytes + NEW.size
    WHERE id = (SELECT owner_id FROM repos WHERE id = NEW.repo_id);
END)sql",
};
constexpr int kFirstMigrated = 2;
constexpr int kSchemaVersion = kFirstMigrated + static_cast<int>(std::size(kMigrations)) - 1;
}  // namespace

const int64_t kSqliteSchemaVersion = kSchemaVersion;

namespace {
// Read-only connections kept open between uses; busier moments open more for a while.
constexpr size_t kKeptReaders = 8;

Result<std::optional<User>> findUser(Database& db, const char* where, const std::string& key) {
  std::string sql = std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where;
  auto q = db.Prepare(sql.c_str());
  q.Bind(key);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<User>();
  return std::optional<User>(readUser(q));
}

}  // namespace

User readUser(const Statement& s, int first) {
  return User{s.Text(first), s.Text(first + 1), s.OptText(first + 2), s.Text(first + 3),
              s.Text(first + 4)};
}

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& dataDir,
                                                       DiskSyncer sync) {
  std::unique_ptr<SqliteStore> s(new SqliteStore());
  s->sync_ = std::move(sync);
  s->logPath_ = dataDir + "/kiv.db-wal";
  if (auto st = s->init(dataDir); !st) return Fail(st.error());
  return s;
}

Status SqliteStore::init(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return Fail(Error::FromErrno("create directory " + dataDir, ec.value()));
  if (auto st = db_.Open(dataDir + "/kiv.db"); !st) return st;
  // Recursive triggers make rows that a REPLACE removes count as deleted in the stored totals.
  // A checkpoint copies the log into the database and flushes both while it holds the writer:
  // a log of up to about 32 MiB makes that rarer, and a page changed by many uploads is copied
  // once.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                          "PRAGMA wal_autocheckpoint = 8000", "PRAGMA foreign_keys = ON",
                          "PRAGMA recursive_triggers = ON"}) {
    if (auto st = db_.Exec(sql); !st) return Fail(Error::Wrap("preparing database", st.error()));
  }
  if (auto st = migrate(); !st) return Fail(Error::Wrap("preparing database", st.error()));
  auto dir = std::make_unique<BlobDir>(dataDir);
  blobRoot_ = dir->Root();
  blobs_ = std::move(dir);
  if (auto st = blobs_->Init(); !st) return st;
  if (auto st = recoverUnsynced(); !st) return st;
  if (auto st = collectGarbage(); !st) return st;
  readers_ = std::make_unique<ReadPool>(dataDir + "/kiv.db", kKeptReaders);
  return {};
}

Result<ReadPool::Lease> SqliteStore::reader() { return readers_->Acquire(); }

Status SqliteStore::migrate() {
  int64_t version = 0;
  {
    auto q = db_.Prepare("PRAGMA user_version");
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (*row) version = q.Int(0);
  }
  if (version > kSchemaVersion) return Fail(NewerSchemaMessage(version, kSchemaVersion));
  if (auto st = db_.Exec(kSchema); !st) return st;
  // Version 1 and new databases alike start at the first step.
  for (int64_t next = std::max<int64_t>(version + 1, kFirstMigrated); next <= kSchemaVersion;
       ++next) {
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(next);
    if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) return st;
    for (const char* sql : {kMigrations[next - kFirstMigrated], setVersion.c_str(), "COMMIT"}) {
      if (auto st = db_.Exec(sql); !st) return rollback(st.error());
    }
  }
  return {};
}

// Versions pushed but never listed may have lost their content in a crash: each content still
// marked is checked, and the rows of any not stored whole are dropped. Their clients never saw
// them in a listing, so they push those files again. Where such a row had replaced a synced
// version, that version comes back: it may have been listed, and its clients would otherwise
// delete their copies. Superseded versions whose replacement is whole stay until the next sync,
// for the content may still be only in the page cache if this start follows a process crash.
Status SqliteStore::recoverUnsynced() {
  std::lock_guard lock(mu_);
  auto marked = markedContents();
  if (!marked) return Fail(marked.error());
  if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) return st;
  std::vector<std::pair<std::string, std::string>> lost;  // repo ID and path
  for (const auto& [sha, size] : *marked) {
    if (blobs_->Holds(sha, size)) continue;
    auto del =
        db_.Prepare("DELETE FROM files WHERE sha256 = ? AND unsynced = 1 RETURNING repo_id, path");
    del.Bind(sha);
    for (;;) {
      auto row = del.Step();
      if (!row) return rollback(row.error());
      if (!*row) break;
      lost.emplace_back(del.Text(0), del.Text(1));
    }
  }
  auto restored = restoreSuperseded(lost);
  if (!restored) return rollback(restored.error());
  if (auto st = db_.Exec("COMMIT"); !st) return rollback(st.error());
  if (!lost.empty()) {
    std::fprintf(stderr,
                 "Dropped %zu file version(s) whose content was lost before it was synced; "
                 "restored %lld earlier version(s)\n",
                 lost.size(), static_cast<long long>(*restored));
  }
  auto waiting = db_.Prepare("SELECT 1 FROM superseded LIMIT 1");
  auto row = waiting.Step();
  if (!row) return Fail(row.error());
  flushPending_ = !marked->empty() || *row;
  return {};
}

// Puts the superseded versions of the paths back in place; returns how many there were.
Result<int64_t> SqliteStore::restoreSuperseded(
    const std::vector<std::pair<std::string, std::string>>& paths) {
  int64_t restored = 0;
  for (const auto& [repoID, path] : paths) {
    auto put = db_.Prepare(
        "INSERT INTO files(id, repo_id, path, sha256, size, last_modified, visibility, caption, "
        "sort_order, created_at, unsynced) SELECT id, repo_id, path, sha256, size, last_modified, "
        "visibility, caption, sort_order, created_at, 0 FROM superseded "
        "WHERE repo_id = ? AND path = ?");
    put.Bind(repoID).Bind(path);
    if (auto st = put.Run(); !st) return Fail(st.error());
    restored += db_.Changes();
    auto drop = db_.Prepare("DELETE FROM superseded WHERE repo_id = ? AND path = ?");
    drop.Bind(repoID).Bind(path);
    if (auto st = drop.Run(); !st) return Fail(st.error());
  }
  return restored;
}

// The contents of file rows still marked unsynced, with their sizes.
Result<std::vector<std::pair<std::string, int64_t>>> SqliteStore::markedContents() {
  std::vector<std::pair<std::string, int64_t>> out;
  auto q = db_.Prepare("SELECT DISTINCT sha256, size FROM files WHERE unsynced = 1");
  for (;;) {
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.emplace_back(q.Text(0), q.Int(1));
  }
}

Status SqliteStore::collectGarbage() {
  std::lock_guard lock(mu_);
  std::set<std::string> used;
  auto q = db_.Prepare("SELECT sha256 FROM files UNION SELECT sha256 FROM superseded");
  for (;;) {
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    used.insert(q.Text(0));
  }
  auto stored = blobs_->List();
  if (!stored) return Fail(stored.error());
  for (const std::string& sha : *stored) {
    if (used.contains(sha)) continue;
    if (auto st = blobs_->Remove(sha); !st) return st;
  }
  return {};
}

void SqliteStore::removeIfUnreferenced(const std::string& sha) {
  auto q = db_.Prepare(
      "SELECT 1 FROM files WHERE sha256 = ? UNION ALL SELECT 1 FROM superseded WHERE sha256 = ? "
      "LIMIT 1");
  q.Bind(sha).Bind(sha);
  auto row = q.Step();
  // On a failed check the blob stays; the next start-up collects it.
  if (row && !*row) (void)blobs_->Remove(sha);
}

Status SqliteStore::rollback(Error e) {
  (void)db_.Exec("ROLLBACK");
  return Fail(std::move(e));
}

Status SqliteStore::AddMagicLink(const std::string& tokenHash, const std::string& email,
                                 int64_t expiresAt) {
  std::lock_guard lock(mu_);
  auto prune = db_.Prepare("DELETE FROM magic_links WHERE expires_at < ?");
  prune.Bind(expiresAt - kMagicLinkLifetime);
  if (auto st = prune.Run(); !st) return st;
  auto q = db_.Prepare("INSERT INTO magic_links(token_hash, email, expires_at) VALUES(?, ?, ?)");
  q.Bind(tokenHash).Bind(email).Bind(expiresAt);
  return q.Run();
}

Result<std::optional<std::string>> SqliteStore::ConsumeMagicLink(const std::string& tokenHash,
                                                                 int64_t now) {
  std::lock_guard lock(mu_);
  auto q = db_.Prepare("DELETE FROM magic_links WHERE token_hash = ? RETURNING email, expires_at");
  q.Bind(tokenHash);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  std::string email = q.Text(0);
  int64_t expiresAt = q.Int(1);
  if (auto done = q.Step(); !done) return Fail(done.error());
  if (now > expiresAt) return std::optional<std::string>();
  return std::optional<std::string>(email);
}

Result<User> SqliteStore::UserForEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  auto found = findUser(db_, "email = ?", email);
  if (!found) return Fail(found.error());
  if (*found) return **found;
  auto id = RandomID("usr_");
  if (!id) return Fail(id.error());
  std::string now = NowISO();
  auto q = db_.Prepare(
      "INSERT INTO users(id, email, username, created_at, updated_at) VALUES(?, ?, NULL, ?, ?)");
  q.Bind(*id).Bind(email).Bind(now).Bind(now);
  if (auto st = q.Run(); !st) return Fail(st.error());
  return User{*id, email, std::nullopt, now, now};
}

Status SqliteStore::AddSession(const std::string& tokenHash, const std::string& userID) {
  std::lock_guard lock(mu_);
  auto q = db_.Prepare("INSERT INTO sessions(token_hash, user_id, created_at) VALUES(?, ?, ?)");
  q.Bind(tokenHash).Bind(userID).Bind(NowISO());
  return q.Run();
}

Result<std::optional<User>> SqliteStore::SessionUser(const std::string& tokenHash) {
  auto conn = reader();
  if (!conn) return Fail(conn.error());
  return findUser(**conn, "id = (SELECT user_id FROM sessions WHERE token_hash = ?)", tokenHash);
}

Result<User> SqliteStore::ClaimUsername(const std::string& userID, const std::string& name) {
  std::lock_guard lock(mu_);
  auto holder = findUser(db_, "username = ?", name);
  if (!holder) return Fail(holder.error());
  if (*holder && (*holder)->ID != userID) {
    return Fail(Error::WithPayload("username is taken", UsernameTaken{}));
  }
  auto q = db_.Prepare("UPDATE users SET username = ?, updated_at = ? WHERE id = ?");
  q.Bind(name).Bind(NowISO()).Bind(userID);
  if (auto st = q.Run(); !st) return Fail(st.error());
  auto user = findUser(db_, "id = ?", userID);
  if (!user) return Fail(user.error());
  if (!*user) return Fail("user not found");
  return **user;
}

}  // namespace kiv::server
