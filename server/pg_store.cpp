#include "server/pg_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "server/crypto.h"

namespace kiv::server {
namespace {

// Taken by the transaction that creates or upgrades the schema, so that processes starting
// together on an empty database do not race each other's CREATE TABLE.
constexpr int64_t kSchemaLock = 0x6b69765363686d61;  // "kivSchma"

// Step N takes the schema from version N-1 to N, in one transaction with the new number.
//   1: the first schema. `stored_bytes` is each user's sum of file sizes, kept by the store in
//      the transaction of every change to the files. `contents` has a row for every stored
//      blob; its row lock is what an upload and garbage collection agree through, and
//      `unreferenced_since` is when collection first saw it unused.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  username TEXT UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  stored_bytes BIGINT NOT NULL DEFAULT 0);
CREATE TABLE sessions(
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL);
CREATE TABLE magic_links(
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE INDEX magic_links_expiry ON magic_links(expires_at);
CREATE TABLE repos(
  seq BIGSERIAL UNIQUE,
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id),
  slug TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  visibility TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX repos_owner ON repos(owner_id, seq);
CREATE TABLE files(
  id TEXT PRIMARY KEY,
  repo_id TEXT NOT NULL REFERENCES repos(id),
  path TEXT COLLATE "C" NOT NULL,
  sha256 TEXT NOT NULL,
  size BIGINT NOT NULL,
  last_modified TEXT NOT NULL,
  visibility TEXT NOT NULL,
  caption TEXT,
  sort_order DOUBLE PRECISION,
  created_at TEXT NOT NULL,
  UNIQUE(repo_id, path));
CREATE INDEX files_sha ON files(sha256);
CREATE TABLE contents(
  sha256 TEXT PRIMARY KEY,
  unreferenced_since TIMESTAMPTZ))sql",
};
constexpr int64_t kSchemaVersion = static_cast<int64_t>(std::size(kMigrations));

// A full collection runs at start-up and then with a listing at most this often.
constexpr auto kFullCollectionEvery = std::chrono::minutes(10);
// Rows a listing reads from its cursor at a time.
constexpr const char* kFetch = "FETCH 256 FROM listing";

constexpr const char* kUserCols = "u.id, u.email, u.username, u.created_at, u.updated_at";
constexpr const char* kRepoCols = "id, owner_id, slug, display_name, visibility";
constexpr const char* kFileCols =
    "id, repo_id, path, sha256, size, last_modified, visibility, caption, sort_order";

User readUser(const PgResult& r, int row, int first = 0) {
  return User{r.Text(row, first), r.Text(row, first + 1), r.OptText(row, first + 2),
              r.Text(row, first + 3), r.Text(row, first + 4)};
}

Repo readRepo(const PgResult& r, int row, int first = 0) {
  return Repo{r.Text(row, first), r.Text(row, first + 1), r.Text(row, first + 2),
              r.Text(row, first + 3), r.Text(row, first + 4)};
}

StoredFile readFile(const PgResult& r, int row) {
  StoredFile f{r.Text(row, 0),       r.Text(row, 1),    r.Text(row, 2),
               r.Text(row, 3),       r.Int(row, 4),     r.Text(row, 5),
               Visibility::kPrivate, r.OptText(row, 7), r.OptReal(row, 8)};
  f.Vis = VisibilityFromString(r.Text(row, 6)).value_or(Visibility::kPrivate);
  return f;
}

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The listing's own connection, in a read-only snapshot transaction with a cursor on the rows.
class PgListing : public FileListing {
 public:
  explicit PgListing(PgPool::Lease conn) : conn_(std::move(conn)) {}
  ~PgListing() override {
    if (conn_) (void)conn_->Exec("ROLLBACK");
  }

  Status Start(const std::string& repoID) {
    if (auto st = conn_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
      return Fail(st.error());
    }
    // The snapshot is taken here: the listing shows what had committed when it was opened.
    std::string q = sql({"DECLARE listing NO SCROLL CURSOR FOR SELECT ", kFileCols,
                         " FROM files WHERE repo_id = $1 ORDER BY path"});
    if (auto st = conn_->Exec(q.c_str(), {repoID}); !st) return Fail(st.error());
    return {};
  }

  Result<std::optional<StoredFile>> Next() override {
    if (!conn_) return std::optional<StoredFile>();
    if (!rows_ || next_ >= rows_->Rows()) {
      auto got = conn_->Exec(kFetch);
      if (!got) return Fail(got.error());
      rows_ = std::move(*got);
      next_ = 0;
      if (rows_->Rows() == 0) {
        (void)conn_->Exec("COMMIT");
        conn_.reset();  // back to the pool at once
        return std::optional<StoredFile>();
      }
    }
    return std::optional<StoredFile>(readFile(*rows_, next_++));
  }

 private:
  PgPool::Lease conn_;
  std::optional<PgResult> rows_;
  int next_ = 0;
};

}  // namespace

const int64_t kPgSchemaVersion = kSchemaVersion;

Status FsyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(Error::FromErrno("sync " + path, err));
  return {};
}

PgStore::PgStore(PgStoreOptions opts)
    : opts_(std::move(opts)), pool_(opts_.DatabaseURL, opts_.Connections) {}

Result<std::unique_ptr<PgStore>> PgStore::Open(PgStoreOptions opts) {
  std::unique_ptr<PgStore> s(new PgStore(std::move(opts)));
  if (auto st = s->migrate(); !st) return Fail(Error::Wrap("preparing database", st.error()));
  if (s->opts_.S3) {
    s->blobs_ = std::make_unique<S3BlobStore>(s->opts_.DataDir, *s->opts_.S3);
  } else {
    s->blobs_ = std::make_unique<BlobDir>(s->opts_.DataDir, /*shared=*/true);
  }
  if (auto st = s->blobs_->Init(); !st) return Fail(st.error());
  if (auto st = s->registerOrphans(); !st) return Fail(st.error());
  if (auto st = s->CollectGarbage(); !st) return Fail(st.error());
  return s;
}

Status PgStore::migrate() {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  PgConn& c = **conn;
  return c.Transaction([&]() -> Status {
    if (auto st = c.Exec("SELECT pg_advisory_xact_lock($1)", {PgInt(kSchemaLock)}); !st) {
      return Fail(st.error());
    }
    if (auto st = c.Exec("CREATE TABLE IF NOT EXISTS kiv_schema(version INTEGER NOT NULL)"); !st) {
      return Fail(st.error());
    }
    auto found = c.Exec("SELECT version FROM kiv_schema");
    if (!found) return Fail(found.error());
    int64_t version = 0;
    if (found->Rows() == 0) {
      if (auto st = c.Exec("INSERT INTO kiv_schema(version) VALUES(0)"); !st) {
        return Fail(st.error());
      }
    } else {
      version = found->Int(0, 0);
    }
    if (version > kSchemaVersion) return Fail(NewerSchemaMessage(version, kSchemaVersion));
    for (int64_t next = version + 1; next <= kSchemaVersion; ++next) {
      if (auto st = c.ExecScript(kMigrations[next - 1]); !st) return st;
      if (auto st = c.Exec("UPDATE kiv_schema SET version = $1", {PgInt(next)}); !st) {
        return Fail(st.error());
      }
    }
    return {};
  });
}

// Blobs without a row (an upload that ended before its commit) get one, as unused from now on,
// for collection to take. An upload of the same content still in progress elsewhere holds the
// new row's key, so the insert waits for it and then leaves its row alone.
Status PgStore::registerOrphans() {
  auto stored = blobs_->List();
  if (!stored) return Fail(stored.error());
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto known = (*conn)->Exec("SELECT sha256 FROM contents");
  if (!known) return Fail(known.error());
  std::set<std::string> rows;
  for (int i = 0; i < known->Rows(); ++i) rows.insert(known->Text(i, 0));
  for (const std::string& sha : *stored) {
    if (rows.contains(sha)) continue;
    auto st = (*conn)->Exec(
        "INSERT INTO contents(sha256, unreferenced_since) VALUES($1, now()) "
        "ON CONFLICT (sha256) DO NOTHING",
        {sha});
    if (!st) return Fail(st.error());
  }
  return {};
}

Status PgStore::CollectGarbage(const std::optional<std::vector<std::string>>& only) {
  std::lock_guard lock(collectMu_);
  return collect(only);
}

Status PgStore::collect(const std::optional<std::vector<std::string>>& only) {
  if (!only) lastFullCollection_ = std::chrono::steady_clock::now();
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  PgConn& c = **conn;
  std::vector<std::string> removed;
  std::optional<Error> failed;
  auto st = c.Transaction([&]() -> Status {
    // Contents an upload holds are skipped: it is about to commit a row that uses them.
    auto locked =
        only ? c.Exec(
                   "SELECT sha256 FROM contents c WHERE sha256 = ANY($1::text[]) AND NOT EXISTS "
                   "(SELECT 1 FROM files f WHERE f.sha256 = c.sha256) FOR UPDATE SKIP LOCKED",
                   {PgTextArray(*only)})
             : c.Exec(
                   "SELECT sha256 FROM contents c WHERE NOT EXISTS "
                   "(SELECT 1 FROM files f WHERE f.sha256 = c.sha256) FOR UPDATE SKIP LOCKED");
    if (!locked) return Fail(locked.error());
    if (locked->Rows() == 0) return {};
    std::vector<std::string> candidates;
    for (int i = 0; i < locked->Rows(); ++i) candidates.push_back(locked->Text(i, 0));
    // Looked at again under the locks, by a statement that sees every row committed so far.
    auto unused = c.Exec(
        "UPDATE contents c SET unreferenced_since = COALESCE(unreferenced_since, now()) "
        "WHERE sha256 = ANY($1::text[]) AND NOT EXISTS "
        "(SELECT 1 FROM files f WHERE f.sha256 = c.sha256) "
        "RETURNING sha256, unreferenced_since <= now() - make_interval(secs => $2)",
        {PgTextArray(candidates), PgInt(opts_.GarbageGraceSeconds)});
    if (!unused) return Fail(unused.error());
    for (int i = 0; i < unused->Rows(); ++i) {
      if (unused->Bool(i, 1)) removed.push_back(unused->Text(i, 0));
    }
    // A content whose removal failed keeps its row, and the next pass tries again; the others'
    // rows go with them.
    std::vector<std::string> gone;
    for (const std::string& sha : removed) {
      if (auto st = blobs_->Remove(sha); st) {
        gone.push_back(sha);
      } else if (!failed) {
        failed = st.error();
      }
    }
    if (gone.empty()) return {};
    auto del = c.Exec("DELETE FROM contents WHERE sha256 = ANY($1::text[])", {PgTextArray(gone)});
    if (!del) return Fail(del.error());
    return {};
  });
  if (!st) return Fail(Error::Wrap("collecting unused contents", st.error()));
  if (failed) return Fail(Error::Wrap("collecting unused contents", *failed));
  return {};
}

// The contents this process released since, and now and then every content: a listing is
// where the SQLite store collects too. A failure here does not fail the listing.
void PgStore::collectInPassing() {
  std::unique_lock busy(collectMu_, std::try_to_lock);
  if (!busy.owns_lock()) return;  // another request is collecting; the next listing will
  std::vector<std::string> released;
  {
    std::lock_guard lock(releasedMu_);
    released.assign(released_.begin(), released_.end());
    released_.clear();
  }
  const bool full = std::chrono::steady_clock::now() - lastFullCollection_ >= kFullCollectionEvery;
  if (!full && released.empty()) return;
  auto st = full ? collect(std::nullopt) : collect(released);
  if (!st) std::fprintf(stderr, "kiv-server: %s\n", st.error().Message().c_str());
}

Status PgStore::syncBlob(const std::string& sha) {
  for (const std::string& p : blobs_->SyncPaths(sha)) {
    if (auto st = opts_.Sync(p); !st) return st;
  }
  return {};
}

Status PgStore::AddMagicLink(const std::string& tokenHash, const std::string& email,
                             int64_t expiresAt) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto prune = (*conn)->Exec("DELETE FROM magic_links WHERE expires_at < $1",
                             {PgInt(expiresAt - kMagicLinkLifetime)});
  if (!prune) return Fail(prune.error());
  auto add =
      (*conn)->Exec("INSERT INTO magic_links(token_hash, email, expires_at) VALUES($1, $2, $3)",
                    {tokenHash, email, PgInt(expiresAt)});
  if (!add) return Fail(add.error());
  return {};
}

Result<std::optional<std::string>> PgStore::ConsumeMagicLink(const std::string& tokenHash,
                                                             int64_t now) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Exec(
      "DELETE FROM magic_links WHERE token_hash = $1 RETURNING email, expires_at", {tokenHash});
  if (!r) return Fail(r.error());
  if (r->Rows() == 0 || now > r->Int(0, 1)) return std::optional<std::string>();
  return std::optional<std::string>(r->Text(0, 0));
}

Result<User> PgStore::UserForEmail(const std::string& email) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto id = RandomID("usr_");
  if (!id) return Fail(id.error());
  std::string now = NowISO();
  // The first sign-in from any process creates the user; the others find it.
  auto added = (*conn)->Exec(
      "INSERT INTO users(id, email, username, created_at, updated_at) VALUES($1, $2, NULL, $3, $3) "
      "ON CONFLICT (email) DO NOTHING",
      {*id, email, now});
  if (!added) return Fail(added.error());
  if (added->Affected() == 1) return User{*id, email, std::nullopt, now, now};
  std::string q = sql({"SELECT ", kUserCols, " FROM users u WHERE u.email = $1"});
  auto found = (*conn)->Exec(q.c_str(), {email});
  if (!found) return Fail(found.error());
  if (found->Rows() == 0) return Fail("user " + email + " vanished");
  return readUser(*found, 0);
}

Status PgStore::AddSession(const std::string& tokenHash, const std::string& userID) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Exec("INSERT INTO sessions(token_hash, user_id, created_at) VALUES($1, $2, $3)",
                         {tokenHash, userID, NowISO()});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::optional<User>> PgStore::SessionUser(const std::string& tokenHash) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  std::string q =
      sql({"SELECT ", kUserCols,
           " FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = $1"});
  auto r = (*conn)->Exec(q.c_str(), {tokenHash});
  if (!r) return Fail(r.error());
  if (r->Rows() == 0) return std::optional<User>();
  return std::optional<User>(readUser(*r, 0));
}

Result<User> PgStore::ClaimUsername(const std::string& userID, const std::string& name) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  std::string q = sql(
      {"UPDATE users u SET username = $1, updated_at = $2 WHERE u.id = $3 RETURNING ", kUserCols});
  auto r = (*conn)->Exec(q.c_str(), {name, NowISO(), userID});
  if (!r) {
    if (IsPgError(r.error(), "23505")) {
      return Fail(Error::WithPayload("username is taken", UsernameTaken{}));
    }
    return Fail(r.error());
  }
  if (r->Rows() == 0) return Fail("user not found");
  return readUser(*r, 0);
}

Result<std::vector<Repo>> PgStore::ListRepos(const std::string& ownerID) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  std::string q = sql({"SELECT ", kRepoCols, " FROM repos WHERE owner_id = $1 ORDER BY seq"});
  auto r = (*conn)->Exec(q.c_str(), {ownerID});
  if (!r) return Fail(r.error());
  std::vector<Repo> out;
  for (int i = 0; i < r->Rows(); ++i) out.push_back(readRepo(*r, i));
  return out;
}

Result<Repo> PgStore::CreateRepo(const std::string& ownerID, const std::string& slugBase,
                                 const std::string& displayName) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto id = RandomID("repo_");
  if (!id) return Fail(id.error());
  for (int n = 1; n <= 10000; ++n) {
    std::string slug = SlugCandidate(slugBase, n);
    // A slug another process takes at the same moment makes this one move on to the next.
    auto r = (*conn)->Exec(
        "INSERT INTO repos(id, owner_id, slug, display_name, visibility, created_at) "
        "VALUES($1, $2, $3, $4, 'public', $5) ON CONFLICT (slug) DO NOTHING",
        {*id, ownerID, slug, displayName, NowISO()});
    if (!r) return Fail(r.error());
    if (r->Affected() == 1) return Repo{*id, ownerID, slug, displayName, "public"};
  }
  return Fail("no free slug for " + slugBase);
}

Result<std::optional<std::pair<User, std::optional<Repo>>>> PgStore::SessionRepo(
    const std::string& tokenHash, const std::string& repoID) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  std::string q = sql({"SELECT ", kUserCols,
                       ", r.id, r.owner_id, r.slug, r.display_name, r.visibility FROM sessions s "
                       "JOIN users u ON u.id = s.user_id LEFT JOIN repos r ON r.id = $1 AND "
                       "r.owner_id = u.id WHERE s.token_hash = $2"});
  auto r = (*conn)->Exec(q.c_str(), {repoID, tokenHash});
  if (!r) return Fail(r.error());
  if (r->Rows() == 0) return std::nullopt;
  std::optional<Repo> repo;
  if (!r->IsNull(0, 5)) repo = readRepo(*r, 0, 5);
  return std::make_optional(std::make_pair(readUser(*r, 0), std::move(repo)));
}

Result<std::optional<Repo>> PgStore::RepoBySlug(const std::string& slug) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  std::string q = sql({"SELECT ", kRepoCols, " FROM repos WHERE slug = $1"});
  auto r = (*conn)->Exec(q.c_str(), {slug});
  if (!r) return Fail(r.error());
  if (r->Rows() == 0) return std::optional<Repo>();
  return std::optional<Repo>(readRepo(*r, 0));
}

// Every committed row's content was synced before its commit, so there is nothing to flush.
Result<std::unique_ptr<FileListing>> PgStore::OpenListing(const std::string& repoID) {
  collectInPassing();
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto listing = std::make_unique<PgListing>(std::move(*conn));
  if (auto st = listing->Start(repoID); !st) return Fail(st.error());
  return std::unique_ptr<FileListing>(std::move(listing));
}

Result<std::optional<OpenedFile>> PgStore::openFile(const char* where, const std::string& repoID,
                                                    const std::string& key) {
  std::string q = sql({"SELECT ", kFileCols, " FROM files WHERE repo_id = $1 AND ", where});
  // A version replaced right after it was looked up may have lost its content to collection
  // (with no grace period): then the path is looked up again.
  for (int attempt = 0;; ++attempt) {
    std::optional<StoredFile> f;
    {
      auto conn = pool_.Acquire();
      if (!conn) return Fail(conn.error());
      auto r = (*conn)->Exec(q.c_str(), {repoID, key});
      if (!r) return Fail(r.error());
      if (r->Rows() == 0) return std::optional<OpenedFile>();
      f = readFile(*r, 0);
    }
    auto content = blobs_->Open(f->SHA256);
    if (content) return std::optional<OpenedFile>(OpenedFile{std::move(*f), std::move(*content)});
    if (attempt > 0 || !content.error().IsNotExist()) return Fail(content.error());
  }
}

Result<std::optional<OpenedFile>> PgStore::OpenFileByID(const std::string& repoID,
                                                        const std::string& fileID) {
  return openFile("id = $2", repoID, fileID);
}

Result<std::optional<OpenedFile>> PgStore::OpenFileByPath(const std::string& repoID,
                                                          const std::string& path) {
  return openFile("path = $2", repoID, path);
}

Result<int64_t> PgStore::UsageWithout(const std::string& ownerID, const std::string& repoID,
                                      const std::string& path) {
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Exec(
      "SELECT COALESCE((SELECT stored_bytes FROM users WHERE id = $1), 0) - "
      "COALESCE((SELECT size FROM files WHERE repo_id = $2 AND path = $3), 0)",
      {ownerID, repoID, path});
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

Result<StoredFile> PgStore::PutFile(const std::string& ownerID, StoredFile file,
                                    BlobWriter& content, std::optional<int64_t> quota) {
  auto id = RandomID("file_");
  if (!id) return Fail(id.error());
  file.ID = *id;
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  PgConn& c = **conn;
  std::optional<std::string> replaced;
  // A refusal while the transaction still holds the content's lock takes back the blob this
  // upload put in place, unless a committed row uses that content.
  auto refuse = [&](Error e) -> Status {
    if (content.Placed()) {
      auto used = c.Exec("SELECT 1 FROM files WHERE sha256 = $1 LIMIT 1", {file.SHA256});
      if (used && used->Rows() == 0) (void)blobs_->Remove(file.SHA256);
    }
    return Fail(std::move(e));
  };
  auto st = c.Transaction([&]() -> Status {
    // The content first: from here until the commit, collection leaves it alone.
    auto claim = c.Exec(
        "INSERT INTO contents(sha256) VALUES($1) "
        "ON CONFLICT (sha256) DO UPDATE SET unreferenced_since = NULL",
        {file.SHA256});
    if (!claim) return Fail(claim.error());
    if (auto placed = blobs_->Place(content, file.SHA256); !placed) return refuse(placed.error());
    // Synced whether this upload placed it or found it there: the row must not outrun it.
    if (auto synced = syncBlob(file.SHA256); !synced) return refuse(synced.error());
    // The owner's row lock orders this upload after every other one of the owner's.
    auto owner = c.Exec("SELECT stored_bytes FROM users WHERE id = $1 FOR UPDATE", {ownerID});
    if (!owner) return refuse(owner.error());
    const int64_t usage = owner->Rows() > 0 ? owner->Int(0, 0) : 0;
    auto current =
        c.Exec("DELETE FROM files WHERE repo_id = $1 AND path = $2 RETURNING size, sha256",
               {file.RepoID, file.Path});
    if (!current) return refuse(current.error());
    const int64_t before = current->Rows() > 0 ? current->Int(0, 0) : 0;
    if (quota && usage - before + file.Size > *quota) {
      return refuse(Error::WithPayload("quota_exceeded", QuotaExceeded{}));
    }
    if (current->Rows() > 0 && current->Text(0, 1) != file.SHA256) replaced = current->Text(0, 1);
    auto ins = c.Exec(
        "INSERT INTO files(id, repo_id, path, sha256, size, last_modified, visibility, caption, "
        "sort_order, created_at) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        {file.ID, file.RepoID, file.Path, file.SHA256, PgInt(file.Size), file.LastModified,
         std::string(ToString(file.Vis)), file.Caption, PgReal(file.SortOrder), NowISO()});
    if (!ins) return refuse(ins.error());
    auto total = c.Exec("UPDATE users SET stored_bytes = stored_bytes + $2 WHERE id = $1",
                        {ownerID, PgInt(file.Size - before)});
    if (!total) return refuse(total.error());
    return {};
  });
  if (!st) return Fail(st.error());
  if (replaced) {
    std::lock_guard lock(releasedMu_);
    released_.insert(*replaced);
  }
  return file;
}

Result<int64_t> PgStore::DeletePaths(const std::string& repoID,
                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  auto conn = pool_.Acquire();
  if (!conn) return Fail(conn.error());
  PgConn& c = **conn;
  std::vector<std::string> freed;
  auto st = c.Transaction([&]() -> Status {
    // The owner's row lock, as uploads take it, keeps the stored total exact.
    auto owner = c.Exec(
        "SELECT u.id FROM users u JOIN repos r ON r.owner_id = u.id WHERE r.id = $1 "
        "FOR UPDATE OF u",
        {repoID});
    if (!owner) return Fail(owner.error());
    if (owner->Rows() == 0) return {};
    auto del = c.Exec(
        "DELETE FROM files WHERE repo_id = $1 AND path = ANY($2::text[]) RETURNING sha256, size",
        {repoID, PgTextArray(paths)});
    if (!del) return Fail(del.error());
    int64_t bytes = 0;
    for (int i = 0; i < del->Rows(); ++i) {
      freed.push_back(del->Text(i, 0));
      bytes += del->Int(i, 1);
    }
    auto total = c.Exec("UPDATE users SET stored_bytes = stored_bytes - $2 WHERE id = $1",
                        {owner->Text(0, 0), PgInt(bytes)});
    if (!total) return Fail(total.error());
    return {};
  });
  if (!st) return Fail(st.error());
  std::lock_guard lock(releasedMu_);
  released_.insert(freed.begin(), freed.end());
  return static_cast<int64_t>(freed.size());
}

}  // namespace kiv::server
