// Repos and files of the store.
#include <unistd.h>

#include <set>

#include "server/crypto.h"
#include "server/sqlite_store.h"

namespace kiv::server {
namespace {

constexpr const char* kRepoColumns = "id, owner_id, slug, display_name, visibility";
constexpr const char* kFileColumns =
    "id, repo_id, path, sha256, size, last_modified, visibility, caption, sort_order";

Repo readRepo(const Statement& s, int first = 0) {
  return Repo{s.Text(first), s.Text(first + 1), s.Text(first + 2), s.Text(first + 3),
              s.Text(first + 4)};
}

StoredFile readFile(const Statement& s) {
  StoredFile f{
      s.Text(0),    s.Text(1),   s.Text(2), s.Text(3), s.Int(4), s.Text(5), Visibility::kPrivate,
      s.OptText(7), s.OptReal(8)};
  f.Vis = VisibilityFromString(s.Text(6)).value_or(Visibility::kPrivate);
  return f;
}

std::string select(const char* columns, const char* rest) {
  return std::string("SELECT ") + columns + " " + rest;
}

Result<std::optional<Repo>> oneRepo(Database& db, const char* rest, const std::string& a,
                                    const std::string* b = nullptr) {
  std::string sql = select(kRepoColumns, rest);
  auto q = db.Prepare(sql.c_str());
  q.Bind(a);
  if (b) q.Bind(*b);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Repo>();
  return std::optional<Repo>(readRepo(q));
}

Result<int64_t> ownerUsage(Database& db, const std::string& ownerID) {
  auto q = db.Prepare("SELECT stored_bytes FROM users WHERE id = ?");
  q.Bind(ownerID);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  return *row ? q.Int(0) : 0;
}

// The current version of `path` in the repo: its size and hash, or nullopt.
Result<std::optional<std::pair<int64_t, std::string>>> currentVersion(Database& db,
                                                                      const std::string& repoID,
                                                                      const std::string& path) {
  auto q = db.Prepare("SELECT size, sha256 FROM files WHERE repo_id = ? AND path = ?");
  q.Bind(repoID).Bind(path);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::pair<int64_t, std::string>>();
  return std::optional(std::make_pair(q.Int(0), q.Text(1)));
}

// Before a synced version of the path is replaced, keeps it aside: a listing may have shown it,
// and until its replacement is synced too a power cut could leave the path with neither.
// Versions stored since the last sync were never listed; the first kept one stays.
Status supersede(Database& db, const std::string& repoID, const std::string& path) {
  auto q = db.Prepare(
      "INSERT OR REPLACE INTO superseded(id, repo_id, path, sha256, size, last_modified, "
      "visibility, caption, sort_order, created_at) SELECT id, repo_id, path, sha256, size, "
      "last_modified, visibility, caption, sort_order, created_at FROM files "
      "WHERE repo_id = ? AND path = ? AND unsynced = 0");
  q.Bind(repoID).Bind(path);
  return q.Run();
}

}  // namespace

Result<std::vector<Repo>> SqliteStore::ListRepos(const std::string& ownerID) {
  auto conn = reader();
  if (!conn) return Fail(conn.error());
  std::string sql = select(kRepoColumns, "FROM repos WHERE owner_id = ? ORDER BY rowid");
  auto q = (*conn)->Prepare(sql.c_str());
  q.Bind(ownerID);
  std::vector<Repo> out;
  for (;;) {
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(readRepo(q));
  }
}

Result<Repo> SqliteStore::CreateRepo(const std::string& ownerID, const std::string& slugBase,
                                     const std::string& displayName) {
  std::lock_guard lock(mu_);
  auto id = RandomID("repo_");
  if (!id) return Fail(id.error());
  for (int n = 1; n <= 10000; ++n) {
    std::string slug = SlugCandidate(slugBase, n);
    auto taken = oneRepo(db_, "FROM repos WHERE slug = ?", slug);
    if (!taken) return Fail(taken.error());
    if (*taken) continue;
    auto q = db_.Prepare(
        "INSERT INTO repos(id, owner_id, slug, display_name, visibility, created_at) "
        "VALUES(?, ?, ?, ?, 'public', ?)");
    q.Bind(*id).Bind(ownerID).Bind(slug).Bind(displayName).Bind(NowISO());
    if (auto st = q.Run(); !st) return Fail(st.error());
    return Repo{*id, ownerID, slug, displayName, "public"};
  }
  return Fail("no free slug for " + slugBase);
}

Result<std::optional<std::pair<User, std::optional<Repo>>>> SqliteStore::SessionRepo(
    const std::string& tokenHash, const std::string& repoID) {
  auto conn = reader();
  if (!conn) return Fail(conn.error());
  auto q = (*conn)->Prepare(
      "SELECT u.id, u.email, u.username, u.created_at, u.updated_at, r.id, r.owner_id, r.slug, "
      "r.display_name, r.visibility FROM sessions s JOIN users u ON u.id = s.user_id "
      "LEFT JOIN repos r ON r.id = ? AND r.owner_id = u.id WHERE s.token_hash = ?");
  q.Bind(repoID).Bind(tokenHash);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::nullopt;
  std::optional<Repo> repo;
  if (q.OptText(5)) repo = readRepo(q, 5);
  return std::make_optional(std::make_pair(readUser(q), std::move(repo)));
}

Result<std::optional<Repo>> SqliteStore::RepoBySlug(const std::string& slug) {
  auto conn = reader();
  if (!conn) return Fail(conn.error());
  return oneRepo(**conn, "FROM repos WHERE slug = ?", slug);
}

Status SqliteStore::syncCommits() {
  const int64_t changes = db_.TotalChanges();
  if (changes == syncedChanges_) return {};
  if (auto st = sync_(logPath_); !st) return st;
  syncedChanges_ = changes;
  return {};
}

// Contents first, then the marks that say they are synced, then the log that holds both. Only
// then do the contents that rows stopped using go: until the change is on disk, a crash could
// bring those rows back.
Status SqliteStore::makeDurable() {
  if (flushPending_) {
    if (auto st = sync_(blobRoot_); !st) return st;
    if (auto st = settleSynced(); !st) return st;
    flushPending_ = false;
  }
  if (auto st = syncCommits(); !st) return st;
  for (const std::string& sha : released_) removeIfUnreferenced(sha);
  released_.clear();
  return {};
}

// With every content synced, no row is unsynced and the versions they replaced can go.
Status SqliteStore::settleSynced() {
  if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) return st;
  if (auto st = db_.Exec("UPDATE files SET unsynced = 0 WHERE unsynced = 1"); !st) {
    return rollback(st.error());
  }
  std::vector<std::string> freed;
  auto q = db_.Prepare("DELETE FROM superseded RETURNING sha256");
  for (;;) {
    auto row = q.Step();
    if (!row) return rollback(row.error());
    if (!*row) break;
    freed.push_back(q.Text(0));
  }
  if (auto st = db_.Exec("COMMIT"); !st) return rollback(st.error());
  released_.insert(freed.begin(), freed.end());
  return {};
}

// Holds a read-only connection until it is destroyed.
class SqliteListing : public FileListing {
 public:
  explicit SqliteListing(ReadPool::Lease conn) : conn_(std::move(conn)) {}
  Result<std::optional<StoredFile>> Next() override;

 private:
  friend class SqliteStore;
  ReadPool::Lease conn_;
  std::optional<Statement> rows_;  // declared after conn_: finished before it goes back
  bool rowReady_ = false;          // the statement stands on a row not yet returned
  bool done_ = false;
};

Result<std::optional<StoredFile>> SqliteListing::Next() {
  if (done_) return std::optional<StoredFile>();
  if (!rowReady_) {
    auto row = rows_->Step();
    if (!row) return Fail(row.error());
    if (!*row) {
      done_ = true;
      rows_.reset();  // ends the read transaction
      return std::optional<StoredFile>();
    }
  }
  rowReady_ = false;
  return std::optional<StoredFile>(readFile(*rows_));
}

Result<std::unique_ptr<FileListing>> SqliteStore::OpenListing(const std::string& repoID) {
  auto conn = reader();
  if (!conn) return Fail(conn.error());
  auto listing = std::make_unique<SqliteListing>(std::move(*conn));
  // The default BINARY collation orders paths by their bytes.
  std::string sql = select(kFileColumns, "FROM files WHERE repo_id = ? ORDER BY path");
  listing->rows_.emplace(*listing->conn_, sql.c_str());
  listing->rows_->Bind(repoID);
  std::lock_guard lock(mu_);
  // Under the same lock as every write: all that is committed is synced. The statement's first
  // step takes the snapshot the whole listing reads, before any later write can commit, so it
  // holds nothing that is not on disk; the rest is read without the lock.
  if (auto st = makeDurable(); !st) return Fail(st.error());
  auto row = listing->rows_->Step();
  if (!row) return Fail(row.error());
  listing->rowReady_ = *row;
  return listing;
}

Result<std::optional<OpenedFile>> SqliteStore::openFile(const char* where,
                                                        const std::string& repoID,
                                                        const std::string& key) {
  std::string sql = select(kFileColumns, where);
  {
    // Looked up beside the writer. A content collected since that read's snapshot is looked
    // up again below, under the lock collection holds.
    auto conn = reader();
    if (!conn) return Fail(conn.error());
    auto q = (*conn)->Prepare(sql.c_str());
    q.Bind(repoID).Bind(key);
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<OpenedFile>();
    StoredFile f = readFile(q);
    if (auto content = blobs_->Open(f.SHA256)) {
      return std::optional<OpenedFile>(OpenedFile{std::move(f), std::move(*content)});
    }
  }
  std::lock_guard lock(mu_);
  auto q = db_.Prepare(sql.c_str());
  q.Bind(repoID).Bind(key);
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<OpenedFile>();
  StoredFile f = readFile(q);
  // Opened under the lock: once open, a later collection of the blob cannot cut the read short.
  auto content = blobs_->Open(f.SHA256);
  if (!content) return Fail(content.error());
  return std::optional<OpenedFile>(OpenedFile{std::move(f), std::move(*content)});
}

Result<std::optional<OpenedFile>> SqliteStore::OpenFileByID(const std::string& repoID,
                                                            const std::string& fileID) {
  return openFile("FROM files WHERE repo_id = ? AND id = ?", repoID, fileID);
}

Result<std::optional<OpenedFile>> SqliteStore::OpenFileByPath(const std::string& repoID,
                                                              const std::string& path) {
  return openFile("FROM files WHERE repo_id = ? AND path = ?", repoID, path);
}

Result<int64_t> SqliteStore::UsageWithout(const std::string& ownerID, const std::string& repoID,
                                          const std::string& path) {
  auto conn = reader();
  if (!conn) return Fail(conn.error());
  auto usage = ownerUsage(**conn, ownerID);
  if (!usage) return usage;
  auto current = currentVersion(**conn, repoID, path);
  if (!current) return Fail(current.error());
  return *usage - (*current ? (*current)->first : 0);
}

struct SqliteStore::PendingPut {
  const std::string& ownerID;
  StoredFile file;
  BlobWriter& content;
  std::optional<int64_t> quota;
  bool done = false;
  Result<StoredFile> result = Fail("not stored");
};

Result<StoredFile> SqliteStore::PutFile(const std::string& ownerID, StoredFile file,
                                        BlobWriter& content, std::optional<int64_t> quota) {
  auto id = RandomID("file_");
  if (!id) return Fail(id.error());
  file.ID = *id;
  PendingPut put{ownerID, std::move(file), content, quota};
  {
    std::lock_guard lock(putsMu_);
    puts_.push_back(&put);
  }
  std::lock_guard lock(mu_);
  // Only a holder of the writer takes uploads off the queue, and it stores them before letting
  // go: one that is still waiting here was taken by no one.
  if (!put.done) {
    std::vector<PendingPut*> batch;
    {
      std::lock_guard queued(putsMu_);
      batch.swap(puts_);
    }
    storePuts(batch);
  }
  return std::move(put.result);
}

// Each upload has a savepoint of its own, so a refused one (quota, a failed write) leaves the
// others of the transaction standing.
void SqliteStore::storePuts(const std::vector<PendingPut*>& puts) {
  std::vector<std::string> placedBlobs;  // contents put in place for rows that did not commit
  std::vector<std::string> replaced;
  std::vector<PendingPut*> stored;
  auto finish = [&](const Error* failed) {
    for (PendingPut* p : puts) {
      if (failed) p->result = Fail(*failed);
      p->done = true;
    }
    for (const std::string& sha : placedBlobs) removeIfUnreferenced(sha);
  };
  // The whole transaction is lost: every upload of it fails.
  auto abandon = [&](const Error& e) {
    (void)rollback(e);
    for (PendingPut* p : stored) placedBlobs.push_back(p->file.SHA256);
    finish(&e);
  };
  if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) return finish(&st.error());
  for (PendingPut* p : puts) {
    if (auto st = db_.Exec("SAVEPOINT put"); !st) return abandon(st.error());
    bool placed = false;
    auto previous = storeOne(*p, placed);
    if (previous) {
      if (auto st = db_.Exec("RELEASE put"); !st) return abandon(st.error());
      if (*previous) replaced.push_back(std::move(**previous));
      stored.push_back(p);
      p->result = p->file;
      continue;
    }
    p->result = Fail(previous.error());
    if (placed) placedBlobs.push_back(p->file.SHA256);
    for (const char* sql : {"ROLLBACK TO put", "RELEASE put"}) {
      if (auto st = db_.Exec(sql); !st) return abandon(st.error());
    }
  }
  if (auto st = db_.Exec("COMMIT"); !st) return abandon(st.error());
  if (!stored.empty()) flushPending_ = true;
  released_.insert(replaced.begin(), replaced.end());
  finish(nullptr);
}

// Stores one upload inside the open transaction and returns the content of the version it
// replaced, if that differs from its own.
Result<std::optional<std::string>> SqliteStore::storeOne(PendingPut& put, bool& placed) {
  const StoredFile& file = put.file;
  auto current = currentVersion(db_, file.RepoID, file.Path);
  if (!current) return Fail(current.error());
  if (put.quota) {
    auto usage = ownerUsage(db_, put.ownerID);
    if (!usage) return Fail(usage.error());
    int64_t after = *usage - (*current ? (*current)->first : 0) + file.Size;
    if (after > *put.quota) return Fail(Error::WithPayload("quota_exceeded", QuotaExceeded{}));
  }
  if (auto st = blobs_->Place(put.content, file.SHA256); !st) return Fail(st.error());
  placed = true;
  auto del = db_.Prepare("DELETE FROM files WHERE repo_id = ? AND path = ?");
  del.Bind(file.RepoID).Bind(file.Path);
  auto ins = db_.Prepare(
      "INSERT INTO files(id, repo_id, path, sha256, size, last_modified, visibility, caption, "
      "sort_order, created_at, unsynced) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
  ins.Bind(file.ID).Bind(file.RepoID).Bind(file.Path).Bind(file.SHA256).Bind(file.Size);
  ins.Bind(file.LastModified).Bind(ToString(file.Vis)).Bind(file.Caption);
  ins.Bind(file.SortOrder).Bind(NowISO());
  if (auto st = supersede(db_, file.RepoID, file.Path); !st) return Fail(st.error());
  if (auto st = del.Run(); !st) return Fail(st.error());
  if (auto st = ins.Run(); !st) return Fail(st.error());
  if (*current && (*current)->second != file.SHA256) {
    return std::optional<std::string>((*current)->second);
  }
  return std::optional<std::string>();
}

Result<int64_t> SqliteStore::DeletePaths(const std::string& repoID,
                                         const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) return Fail(st.error());
  int64_t deleted = 0;
  for (const std::string& path : paths) {
    auto q = db_.Prepare("DELETE FROM files WHERE repo_id = ? AND path = ? RETURNING sha256");
    q.Bind(repoID).Bind(path);
    auto row = q.Step();
    if (!row) return Fail(rollback(row.error()).error());
    if (!*row) continue;
    released_.insert(q.Text(0));
    ++deleted;
    if (auto done = q.Step(); !done) return Fail(rollback(done.error()).error());
  }
  if (auto st = db_.Exec("COMMIT"); !st) return Fail(rollback(st.error()).error());
  return deleted;
}

}  // namespace kiv::server
