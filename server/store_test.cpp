#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/crypto.h"
#include "server/pg_store.h"
#include "server/s3.h"
#include "server/sqlite_store.h"
#include "support/files.h"
#include "support/postgres.h"
#include "support/relay.h"
#include "support/swift.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

// SQLite and PostgreSQL with a blob directory, and PostgreSQL with an object store (Swift).
enum class Backend { kSQLite, kPostgres, kPostgresS3 };

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSQLite:
      return "SQLite";
    case Backend::kPostgres:
      return "PostgreSQL";
    case Backend::kPostgresS3:
      return "PostgreSQLAndS3";
  }
  return "";
}

// A store on one backend, over data that outlives each opening of it: for PostgreSQL, every
// opening is what one more server process would have.
class StoreTest : public ::testing::Test {
 protected:
  void setUpBackend(Backend backend) {
    backend_ = backend;
    if (backend != Backend::kSQLite) {
      std::string why;
      auto url = testsupport::NewTestDatabase(&why);
      ASSERT_TRUE(url) << url.error().Message();
      if (!*url) GTEST_SKIP() << why;
      url_ = **url;
    }
    if (backend == Backend::kPostgresS3) {
      std::string why;
      auto blobs = testsupport::NewTestBucket(&why);
      ASSERT_TRUE(blobs) << blobs.error().Message();
      if (!*blobs) GTEST_SKIP() << why;
      auto parsed = ParseBlobsURL(**blobs);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      ASSERT_TRUE(S3SettingsFromEnv(*parsed, [](const char* n) { return std::getenv(n); }));
      s3_ = *parsed;
      bucket_ = std::make_unique<S3Client>(*s3_);
    }
    reopen();
  }
  void TearDown() override { store_.reset(); }
  // Another opening of the same data. PostgreSQL stores collect unused contents at once, unless
  // given a grace period.
  Result<std::unique_ptr<Store>> openStore(DiskSyncer sync = nullptr, int64_t grace = 0) {
    if (backend_ == Backend::kSQLite) {
      auto s = SqliteStore::Open(dir_.string(), sync ? sync : SyncToDisk);
      if (!s) return Fail(s.error());
      return std::unique_ptr<Store>(std::move(*s));
    }
    PgStoreOptions opts;
    opts.DatabaseURL = url_;
    opts.DataDir = dir_.string();
    opts.GarbageGraceSeconds = grace;
    opts.S3 = s3_;
    if (sync) opts.Sync = sync;
    auto s = PgStore::Open(std::move(opts));
    if (!s) return Fail(s.error());
    return std::unique_ptr<Store>(std::move(*s));
  }
  void reopen() {
    store_.reset();
    auto s = openStore();
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  // Records schema version `v` in the database, as a later kiv-server would.
  void setSchemaVersion(int64_t v) {
    if (backend_ == Backend::kSQLite) {
      Database db;
      ASSERT_TRUE(db.Open((dir_ / "kiv.db").string()));
      ASSERT_TRUE(db.Exec(("PRAGMA user_version = " + std::to_string(v)).c_str()));
      return;
    }
    auto conn = PgConn::Connect(url_);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec("UPDATE kiv_schema SET version = $1", {PgInt(v)}));
  }
  int64_t supportedSchemaVersion() const {
    return backend_ == Backend::kSQLite ? kSqliteSchemaVersion : kPgSchemaVersion;
  }
  // A user "a@x.org" with one repo "r".
  void newRepo(Repo& out) {
    auto user = store_->UserForEmail("a@x.org");
    ASSERT_TRUE(user);
    auto repo = store_->CreateRepo(user->ID, "r", "r");
    ASSERT_TRUE(repo);
    out = *repo;
  }
  // Stores `content` as `path` of `repo` through `store`.
  static Result<StoredFile> putTo(Store& store, const Repo& repo, const std::string& path,
                                  const std::string& content,
                                  std::optional<int64_t> quota = std::nullopt) {
    auto w = store.Blobs().Create();
    if (!w) return Fail(w.error());
    if (auto st = (*w)->Write(content.data(), content.size()); !st) return Fail(st.error());
    auto sha = (*w)->Finish();
    if (!sha) return Fail(sha.error());
    StoredFile f{"",
                 repo.ID,
                 path,
                 *sha,
                 static_cast<int64_t>(content.size()),
                 "",
                 Visibility::kPublic,
                 std::nullopt,
                 std::nullopt};
    return store.PutFile(repo.OwnerID, f, **w, quota);
  }
  StoredFile put(const Repo& repo, const std::string& path, const std::string& content) {
    auto stored = putTo(*store_, repo, path, content);
    EXPECT_TRUE(stored) << stored.error().Message();
    return stored ? *stored : StoredFile{};
  }
  fs::path blobPath(const std::string& sha) { return dir_ / "blobs" / sha.substr(0, 2) / sha; }
  bool blobExists(const std::string& sha) {
    if (!bucket_) return fs::exists(blobPath(sha));
    auto size = bucket_->Head(s3_->Prefix + sha);
    EXPECT_TRUE(size) << size.error().Message();
    return size && *size;
  }
  // Puts a content that no row uses where the store keeps its contents.
  void plantOrphan(const std::string& sha, const std::string& content) {
    if (!bucket_) {
      fs::create_directories(blobPath(sha).parent_path());
      std::ofstream(blobPath(sha)) << content;
      return;
    }
    const std::string file = (fs::path(tmp_.path()) / "orphan").string();
    std::ofstream(file) << content;
    ASSERT_TRUE(bucket_->Put(s3_->Prefix + sha, file, SHA256Hex(content)));
  }
  // Where the store receives new contents.
  fs::path spoolDir() const { return dir_ / (bucket_ ? "s3-spool" : "blobs/tmp"); }
  // The content served for the repo's file `id`; nullopt when there is no such file.
  static std::optional<std::string> contentIn(Store& store, const std::string& repoID,
                                              const std::string& id) {
    auto opened = store.OpenFileByID(repoID, id);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened || !*opened) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*opened)->Content->ReadAt(static_cast<int64_t>(out.size()), buf, sizeof buf);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  std::optional<std::string> contentOf(const std::string& repoID, const std::string& id) {
    return contentIn(*store_, repoID, id);
  }
  // The owner's stored bytes that the store keeps as files come and go equal a fresh sum of
  // the sizes of the owner's listed files.
  void expectStoredTotalIsTheSum(const std::string& ownerID) {
    auto repos = store_->ListRepos(ownerID);
    ASSERT_TRUE(repos) << repos.error().Message();
    int64_t sum = 0;
    for (const Repo& r : *repos) {
      auto files = store_->ListFiles(r.ID);
      ASSERT_TRUE(files) << files.error().Message();
      for (const StoredFile& f : *files) sum += f.Size;
    }
    auto total = store_->UsageWithout(ownerID, "", "");  // no such file: nothing taken off
    ASSERT_TRUE(total) << total.error().Message();
    EXPECT_EQ(*total, sum) << ownerID;
  }
  std::set<std::string> storedBlobs() {
    auto stored = store_->Blobs().List();
    EXPECT_TRUE(stored);
    return stored ? std::set<std::string>(stored->begin(), stored->end()) : std::set<std::string>();
  }

  Backend backend_ = Backend::kSQLite;
  std::string url_;
  std::optional<S3Config> s3_;
  std::unique_ptr<S3Client> bucket_;  // the object store's bucket, looked at directly
  testsupport::TempDir tmp_{"kiv-store"};
  const fs::path dir_ = fs::path(tmp_.path()) / "data";  // made by opening the store
  std::unique_ptr<Store> store_;
};

// Behaviours every backend has.
class StoreContract : public StoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { setUpBackend(GetParam()); }
};

// The embedded store's own: recovery of what had not reached the disk, earlier schemas.
class SqliteStoreTest : public StoreTest {
 protected:
  void SetUp() override { setUpBackend(Backend::kSQLite); }
};

TEST_P(StoreContract, MagicLinksAreSingleUseAndExpire) {
  const int64_t now = 1'700'000'000;
  ASSERT_TRUE(store_->AddMagicLink("h1", "a@x.org", now + kMagicLinkLifetime));
  ASSERT_TRUE(store_->AddMagicLink("h2", "b@x.org", now + kMagicLinkLifetime));

  auto first = store_->ConsumeMagicLink("h1", now + kMagicLinkLifetime - 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<std::string>("a@x.org"));
  auto again = store_->ConsumeMagicLink("h1", now + 1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto late = store_->ConsumeMagicLink("h2", now + kMagicLinkLifetime + 1);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

TEST_P(StoreContract, BlobsGoWhenTheLastFileUsingThemDoes) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile a = put(repo, "a.txt", "shared");
  StoredFile b = put(repo, "b.txt", "shared");
  StoredFile c = put(repo, "c.txt", "first");
  EXPECT_EQ(a.SHA256, b.SHA256);

  auto deleted = store_->DeletePaths(repo.ID, {"a.txt"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_TRUE(blobExists(a.SHA256)) << "b.txt still uses it";
  ASSERT_TRUE(store_->DeletePaths(repo.ID, {"b.txt"}));
  EXPECT_TRUE(blobExists(a.SHA256)) << "kept until the deletion is on disk";
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_FALSE(blobExists(a.SHA256));

  StoredFile c2 = put(repo, "c.txt", "second");
  EXPECT_NE(c2.ID, c.ID);
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_FALSE(blobExists(c.SHA256)) << "the replaced version's content is released";
  EXPECT_TRUE(blobExists(c2.SHA256));
}

// A listing first syncs new contents (their file system), then the log that marks them synced,
// and fails rather than list rows that may not be on disk.
TEST_F(SqliteStoreTest, ListingSyncsContentsAndCommitsFirstAndFailsWhenItCannot) {
  std::vector<std::string> synced;
  bool failSync = false;
  store_.reset();
  auto opened = openStore([&](const std::string& path) -> Status {
    if (failSync) return Fail(Error("sync " + path + ": Input/output error"));
    synced.push_back(path);
    return {};
  });
  ASSERT_TRUE(opened) << opened.error().Message();
  store_ = std::move(*opened);
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  const std::string blobs = (dir_ / "blobs").string();
  const std::string log = (dir_ / "kiv.db-wal").string();

  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_EQ(synced, std::vector<std::string>{log}) << "no new contents: the log only";
  put(repo, "a.txt", "one");
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_EQ(synced, (std::vector<std::string>{log, blobs, log}));
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_EQ(synced.size(), 3u) << "nothing changed since the last sync";

  put(repo, "b.txt", "two");
  failSync = true;
  auto failed = store_->ListFiles(repo.ID);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("Input/output error"), std::string::npos);
  failSync = false;
  ASSERT_TRUE(store_->DeletePaths(repo.ID, {"a.txt"}));
  auto listed = store_->ListFiles(repo.ID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(synced, (std::vector<std::string>{log, blobs, log, blobs, log}))
      << "b.txt's content is synced on the next try";
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, "b.txt");
}

// A crash after an upload but before any listing: on the next start, versions whose content is
// not stored whole are dropped; intact ones stay, and so do listed ones.
TEST_F(SqliteStoreTest, StartUpDropsUnlistedVersionsWhoseContentWasLost) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile listed = put(repo, "listed.txt", "listed before the crash");
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  StoredFile lost = put(repo, "lost.txt", "never reached the disk");
  StoredFile torn = put(repo, "torn.txt", "half of it reached the disk");
  StoredFile intact = put(repo, "intact.txt", "reached the disk anyway");
  put(repo, "same.txt", "never reached the disk");
  store_.reset();

  auto blob = [&](const StoredFile& f) {
    return dir_ / "blobs" / f.SHA256.substr(0, 2) / f.SHA256;
  };
  fs::remove(blob(lost));
  fs::resize_file(blob(torn), 4);
  {
    std::ofstream zeroed(blob(listed), std::ios::binary | std::ios::trunc);
    zeroed << std::string(listed.Size, '\0');
  }
  reopen();

  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> paths;
  for (const StoredFile& f : *files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"intact.txt", "listed.txt"}))
      << "lost.txt and same.txt share the lost content; a listed version is not checked again";
  EXPECT_FALSE(blobExists(torn.SHA256)) << "a dropped version's content is collected";
  EXPECT_TRUE(blobExists(intact.SHA256));
  expectStoredTotalIsTheSum(repo.OwnerID);
}

// A power cut after uploads replaced listed versions: their rows were committed, but the last
// upload's content never reached the disk. The listed version comes back with its ID and
// content, never an unlisted one in between; a deletion that reached the log stays. Once the
// next listing has synced the survivors, only their contents remain.
TEST_F(SqliteStoreTest, PowerCutBringsBackTheListedVersionWhoseReplacementWasLost) {
  struct Case {
    std::string path;
    std::vector<std::string> uploads;  // after the listing of "<path> v1"
    bool thenDeleted;
    bool lastLost;     // the last upload's content is missing after the crash
    std::string want;  // the content listed after the restart; empty: not listed
  };
  const std::vector<Case> cases = {
      {"replaced.txt", {"replaced v2"}, false, true, "replaced.txt v1"},
      {"twice.txt", {"twice v2", "twice v3"}, false, true, "twice.txt v1"},
      {"intact.txt", {"intact v2", "intact v3"}, false, false, "intact v3"},
      {"deleted.txt", {"deleted v2"}, true, true, ""},
      {"deleted-intact.txt", {"deleted-intact v2"}, true, false, ""},
  };
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  std::map<std::string, StoredFile> listed;
  for (const Case& c : cases) listed[c.path] = put(repo, c.path, c.path + " v1");
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  std::map<std::string, StoredFile> last;
  for (const Case& c : cases) {
    for (const std::string& content : c.uploads) last[c.path] = put(repo, c.path, content);
    if (c.thenDeleted) {
      ASSERT_TRUE(store_->DeletePaths(repo.ID, {c.path}));
    }
  }
  store_.reset();
  for (const Case& c : cases) {
    if (c.lastLost) fs::remove(blobPath(last[c.path].SHA256));
  }
  reopen();

  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files) << files.error().Message();
  std::map<std::string, StoredFile> now;
  std::set<std::string> wantBlobs;
  for (const StoredFile& f : *files) {
    now[f.Path] = f;
    wantBlobs.insert(f.SHA256);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const bool found = now.contains(c.path);
    EXPECT_EQ(found ? contentOf(repo.ID, now[c.path].ID).value_or("?") : "", c.want);
    if (found && !c.want.empty()) {
      EXPECT_EQ(now[c.path].ID, (c.lastLost ? listed : last)[c.path].ID);
    }
  }
  EXPECT_EQ(storedBlobs(), wantBlobs) << "replaced and deleted versions' contents are collected";
  expectStoredTotalIsTheSum(repo.OwnerID);
}

// A restart that is not a power cut (the process died) may find the new content whole in the
// page cache while it is not yet on disk: the listed version it replaced must outlive that
// restart too, until a listing has synced its replacement.
TEST_F(SqliteStoreTest, AReplacedListedVersionOutlivesRestartsUntilTheNextListing) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile v1 = put(repo, "a.txt", "one");
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  StoredFile v2 = put(repo, "a.txt", "two");
  reopen();
  EXPECT_TRUE(blobExists(v1.SHA256)) << "start-up collection keeps it";
  store_.reset();
  fs::remove(blobPath(v2.SHA256));  // then the power went
  reopen();

  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].ID, v1.ID);
  EXPECT_EQ(contentOf(repo.ID, v1.ID), "one");
  expectStoredTotalIsTheSum(repo.OwnerID);
}

// Data directories of earlier versions open; their files count as synced, so an upload that
// replaces one and then loses its content in a power cut brings the old one back.
TEST_F(SqliteStoreTest, OpensDatabasesOfEarlierVersions) {
  const std::string files = R"sql(
      CREATE TABLE files(id TEXT PRIMARY KEY, repo_id TEXT NOT NULL, path TEXT NOT NULL,
        sha256 TEXT NOT NULL, size INTEGER NOT NULL, last_modified TEXT NOT NULL,
        visibility TEXT NOT NULL, caption TEXT, sort_order REAL, created_at TEXT NOT NULL)sql";
  const std::string oldSHA = SHA256Hex("one");
  const std::string oldRow =
      "INSERT INTO files(id, repo_id, path, sha256, size, last_modified, visibility, created_at) "
      "VALUES('file_old', 'repo_old', 'a.txt', '" +
      oldSHA + "', 3, '', 'public', '');";
  const struct {
    int version;
    std::string schema;
  } cases[] = {
      {1, files + ", UNIQUE(repo_id, path)); PRAGMA user_version = 1;"},
      {2, files + ", unsynced INTEGER NOT NULL DEFAULT 0, UNIQUE(repo_id, path));"
                  " PRAGMA user_version = 2;"},
  };
  const Repo repo{"repo_old", "usr_old", "r", "r", "public"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    store_.reset();
    fs::remove_all(dir_);
    fs::create_directories(blobPath(oldSHA).parent_path());
    std::ofstream(blobPath(oldSHA)) << "one";
    {
      Database db;
      ASSERT_TRUE(db.Open((dir_ / "kiv.db").string()));
      ASSERT_TRUE(db.Exec((c.schema + oldRow).c_str()));
    }
    reopen();
    StoredFile v2 = put(repo, "a.txt", "two");
    store_.reset();
    fs::remove(blobPath(v2.SHA256));
    reopen();

    auto listed = store_->ListFiles(repo.ID);
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, "file_old");
    EXPECT_EQ(contentOf(repo.ID, "file_old"), "one");
  }
}

// Each owner's stored total follows uploads, replacements by larger, smaller and equal
// contents, and deletions, in every repo of theirs and no one else's.
TEST_P(StoreContract, StoredTotalsFollowEveryChangeOfTheFiles) {
  Repo first, second, other;
  ASSERT_NO_FATAL_FAILURE(newRepo(first));
  auto more = store_->CreateRepo(first.OwnerID, "r", "r");
  ASSERT_TRUE(more);
  second = *more;
  auto bo = store_->UserForEmail("b@x.org");
  ASSERT_TRUE(bo);
  auto boRepo = store_->CreateRepo(bo->ID, "b", "b");
  ASSERT_TRUE(boRepo);
  other = *boRepo;

  const struct {
    const Repo& repo;
    std::string path;
    std::optional<std::string> content;  // nullopt: delete the path
  } steps[] = {
      {first, "a.txt", "12345"}, {first, "b.txt", "123"},         {second, "a.txt", "1234567"},
      {other, "a.txt", "12"},    {first, "a.txt", "123456789"},   {first, "b.txt", "1"},
      {first, "b.txt", "1"},     {second, "a.txt", std::nullopt}, {first, "gone.txt", std::nullopt},
      {other, "a.txt", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.repo.Slug + "/" + step.path);
    if (step.content) {
      put(step.repo, step.path, *step.content);
    } else {
      ASSERT_TRUE(store_->DeletePaths(step.repo.ID, {step.path}));
    }
    expectStoredTotalIsTheSum(first.OwnerID);
    expectStoredTotalIsTheSum(other.OwnerID);
  }
  auto total = store_->UsageWithout(first.OwnerID, first.ID, "b.txt");
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 9) << "a.txt alone once b.txt is replaced";
}

// Uploads that arrive together are written together; each still succeeds or fails on its own.
// With a quota for half of them, exactly half are stored, the total is right, and no content of
// a refused upload is left behind.
TEST_P(StoreContract, ConcurrentUploadsKeepTheQuotaOneByOne) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  constexpr int kThreads = 8, kEach = 25, kSize = 10;
  const int64_t quota = int64_t{kThreads} * kEach * kSize / 2;
  std::atomic<int> stored{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string content = fmt::format("{:02d}-{:03d}-xxx", t, i).substr(0, kSize);
        auto w = store_->Blobs().Create();
        if (!w || !(*w)->Write(content.data(), content.size())) return ++failed, void();
        auto sha = (*w)->Finish();
        if (!sha) return ++failed, void();
        StoredFile f{"",          repo.ID, fmt::format("t{}/f{}", t, i), *sha,
                     kSize,       "",      Visibility::kPublic,          std::nullopt,
                     std::nullopt};
        auto got = store_->PutFile(repo.OwnerID, f, **w, quota);
        if (got) {
          ++stored;
        } else if (got.error().Find<QuotaExceeded>() != nullptr) {
          ++refused;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stored, kThreads * kEach / 2);
  EXPECT_EQ(refused, kThreads * kEach / 2);
  expectStoredTotalIsTheSum(repo.OwnerID);
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), static_cast<size_t>(stored));
  std::set<std::string> listed;
  for (const auto& f : *files) {
    listed.insert(f.SHA256);
    EXPECT_EQ(contentOf(repo.ID, f.ID).value_or("").size(), static_cast<size_t>(kSize)) << f.Path;
  }
  EXPECT_EQ(storedBlobs(), listed);
}

// A database from before the stored totals gets them computed when it opens.
TEST_F(SqliteStoreTest, OpeningAnEarlierDatabaseComputesTheStoredTotals) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  put(repo, "a.txt", "12345");
  put(repo, "b.txt", "123");
  auto bo = store_->UserForEmail("b@x.org");
  ASSERT_TRUE(bo);
  auto boRepo = store_->CreateRepo(bo->ID, "b", "b");
  ASSERT_TRUE(boRepo);
  put(*boRepo, "c.txt", "12");
  store_.reset();
  {
    Database db;
    ASSERT_TRUE(db.Open((dir_ / "kiv.db").string()));
    ASSERT_TRUE(
        db.Exec("DROP TRIGGER files_added; DROP TRIGGER files_removed; DROP TRIGGER files_resized;"
                "ALTER TABLE users DROP COLUMN stored_bytes; PRAGMA user_version = 3;"));
  }
  reopen();
  auto annTotal = store_->UsageWithout(repo.OwnerID, "", "");
  auto boTotal = store_->UsageWithout(bo->ID, "", "");
  ASSERT_TRUE(annTotal && boTotal);
  EXPECT_EQ(*annTotal, 8);
  EXPECT_EQ(*boTotal, 2);
  put(repo, "a.txt", "1");
  expectStoredTotalIsTheSum(repo.OwnerID);
}

// A listing reads the files as they were when it was opened, also while writes go on: a file
// stored after that has not been synced, and does not show up in it.
TEST_P(StoreContract, AListingReadsTheFilesAsTheyWereWhenItWasOpened) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile a = put(repo, "a.txt", "one");
  StoredFile b = put(repo, "b.txt", "two");
  auto listing = store_->OpenListing(repo.ID);
  ASSERT_TRUE(listing) << listing.error().Message();
  put(repo, "0.txt", "stored after the listing was opened");
  put(repo, "b.txt", "replaced after the listing was opened");
  ASSERT_TRUE(store_->DeletePaths(repo.ID, {"a.txt"}));
  std::vector<std::string> seen;
  for (;;) {
    auto f = (*listing)->Next();
    ASSERT_TRUE(f) << f.error().Message();
    if (!*f) break;
    seen.push_back((*f)->ID);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{a.ID, b.ID}));
  auto next = (*listing)->Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << "stays at its end";
}

TEST_P(StoreContract, OpeningCollectsOrphansAndTemporaryFiles) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile kept = put(repo, "a.txt", "kept");
  const std::string orphan = SHA256Hex("orphan");
  ASSERT_NO_FATAL_FAILURE(plantOrphan(orphan, "orphan"));
  std::ofstream(spoolDir() / "partial") << "partial upload";

  reopen();
  EXPECT_TRUE(blobExists(kept.SHA256));
  EXPECT_FALSE(blobExists(orphan));
  EXPECT_FALSE(fs::exists(spoolDir() / "partial"));
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].ID, kept.ID);
}

// Sign-in, users and repos, and that they are all still there when the store opens again.
TEST_P(StoreContract, UsersSessionsAndReposStay) {
  auto ann = store_->UserForEmail("ann@x.org");
  auto bob = store_->UserForEmail("bob@x.org");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(store_->AddSession("s-ann", ann->ID));
  ASSERT_TRUE(store_->ClaimUsername(ann->ID, "ann"));
  auto taken = store_->ClaimUsername(bob->ID, "ann");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Find<UsernameTaken>(), nullptr);
  auto first = store_->CreateRepo(ann->ID, "photos", "Photos");
  auto second = store_->CreateRepo(ann->ID, "photos", "More photos");
  auto bobs = store_->CreateRepo(bob->ID, "photos", "Bob's");
  ASSERT_TRUE(first && second && bobs);
  EXPECT_EQ(first->Slug, "photos");
  EXPECT_EQ(second->Slug, "photos-2");
  EXPECT_EQ(bobs->Slug, "photos-3");
  reopen();

  auto again = store_->UserForEmail("ann@x.org");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, ann->ID);
  EXPECT_EQ(again->Username, std::optional<std::string>("ann"));
  auto session = store_->SessionUser("s-ann");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->ID, ann->ID);
  auto unknown = store_->SessionUser("s-nobody");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto repos = store_->ListRepos(ann->ID);
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0].ID, first->ID) << "in the order they were made";
  EXPECT_EQ((*repos)[1].ID, second->ID);
  auto owned = store_->SessionRepo("s-ann", second->ID);
  ASSERT_TRUE(owned && *owned);
  EXPECT_EQ((*owned)->first.ID, ann->ID);
  ASSERT_TRUE((*owned)->second);
  EXPECT_EQ((*owned)->second->DisplayName, "More photos");
  auto notOwned = store_->SessionRepo("s-ann", bobs->ID);
  ASSERT_TRUE(notOwned && *notOwned);
  EXPECT_FALSE((*notOwned)->second) << "another user's repo is not found through this session";
  auto bySlug = store_->RepoBySlug("photos-3");
  ASSERT_TRUE(bySlug && *bySlug);
  EXPECT_EQ((*bySlug)->OwnerID, bob->ID);
}

// Paths are listed in the order of their bytes, whatever the database's collation.
TEST_P(StoreContract, ListsPathsInByteOrder) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  std::vector<std::string> paths = {"b.txt",        "B.txt",   "a/b.txt",      "a.txt",
                                    "\xc3\xa9.txt", "a-b.txt", "_private.txt", "Z.txt"};
  for (const std::string& p : paths) put(repo, p, p);
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> listed;
  for (const StoredFile& f : *files) listed.push_back(f.Path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(listed, paths);
}

// A database that a later kiv-server has upgraded is refused, and left as it is.
TEST_P(StoreContract, RefusesADatabaseOfANewerSchema) {
  store_.reset();
  const int64_t newer = supportedSchemaVersion() + 1;
  ASSERT_NO_FATAL_FAILURE(setSchemaVersion(newer));
  auto opened = openStore();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Message().find(NewerSchemaMessage(newer, supportedSchemaVersion())),
            std::string::npos)
      << opened.error().Message();
  EXPECT_NE(opened.error().Message().find("upgrade kiv-server"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(setSchemaVersion(supportedSchemaVersion()));
  reopen();
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres,
                                           Backend::kPostgresS3),
                         backendName);

// Several stores on one PostgreSQL database and one blob directory, as several kiv-server
// processes run them.
class PgStoreTest : public StoreTest {
 protected:
  void SetUp() override { setUpBackend(Backend::kPostgres); }
  std::unique_ptr<Store> another(DiskSyncer sync = nullptr, int64_t grace = 0) {
    auto s = openStore(std::move(sync), grace);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  PgResult query(const char* sql) {
    auto conn = PgConn::Connect(url_);
    EXPECT_TRUE(conn) << conn.error().Message();
    auto r = (*conn)->Exec(sql);
    EXPECT_TRUE(r) << r.error().Message();
    return *r;
  }
};

TEST_F(PgStoreTest, SignInWorksAcrossInstances) {
  auto other = another();
  ASSERT_TRUE(other);
  const int64_t now = 1'700'000'000;
  ASSERT_TRUE(store_->AddMagicLink("link", "ann@x.org", now + kMagicLinkLifetime));
  auto consumed = other->ConsumeMagicLink("link", now);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(*consumed, std::optional<std::string>("ann@x.org"));
  auto twice = store_->ConsumeMagicLink("link", now);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice) << "a link is used once, whichever instance sees it";

  auto ann = other->UserForEmail("ann@x.org");
  auto same = store_->UserForEmail("ann@x.org");
  ASSERT_TRUE(ann && same);
  EXPECT_EQ(ann->ID, same->ID);
  ASSERT_TRUE(other->AddSession("session", ann->ID));
  auto seen = store_->SessionUser("session");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->ID, ann->ID);
  auto bob = store_->UserForEmail("bob@x.org");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(other->ClaimUsername(ann->ID, "ann"));
  auto taken = store_->ClaimUsername(bob->ID, "ann");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Find<UsernameTaken>(), nullptr);
}

// Uploads from two instances at once are checked against the quota one after the other: exactly
// as many fit as the quota allows, the total is exact, and refused contents are not kept.
TEST_F(PgStoreTest, ConcurrentUploadsFromTwoInstancesKeepTheQuotaExactly) {
  auto other = another();
  ASSERT_TRUE(other);
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  constexpr int kThreads = 4, kEach = 20, kSize = 10;
  const int64_t quota = int64_t{2} * kThreads * kEach * kSize / 2;
  std::atomic<int> stored{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    Store& s = t % 2 == 0 ? *store_ : *other;
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string content = fmt::format("{:02d}-{:03d}-xxx", t, i).substr(0, kSize);
        auto got = putTo(s, repo, fmt::format("t{}/f{}", t, i), content, quota);
        if (got) {
          ++stored;
        } else if (got.error().Find<QuotaExceeded>() != nullptr) {
          ++refused;
        } else {
          ADD_FAILURE() << got.error().Message();
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stored, kThreads * kEach);
  EXPECT_EQ(refused, kThreads * kEach);
  expectStoredTotalIsTheSum(repo.OwnerID);
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), static_cast<size_t>(stored));
  std::set<std::string> listed;
  for (const auto& f : *files) listed.insert(f.SHA256);
  EXPECT_EQ(storedBlobs(), listed);
}

// Pushes of one path from two instances at once leave one version of it, whole, counted once,
// and the contents of the versions it replaced are collected.
TEST_F(PgStoreTest, ConcurrentPushesOfOnePathLeaveOneNewestVersion) {
  auto other = another();
  ASSERT_TRUE(other);
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  constexpr int kThreads = 4, kEach = 15;
  std::atomic<int> failed{0};
  std::mutex mu;
  std::map<std::string, std::string> pushed;  // file ID -> content
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    Store& s = t % 2 == 0 ? *store_ : *other;
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string content = fmt::format("version {} of thread {}", i, t);
        auto got = putTo(s, repo, "same.txt", content);
        if (!got) {
          ADD_FAILURE() << got.error().Message();
          ++failed;
          continue;
        }
        std::lock_guard lock(mu);
        pushed[got->ID] = content;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed, 0);
  auto files = other->ListFiles(repo.ID);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  const StoredFile& newest = (*files)[0];
  ASSERT_TRUE(pushed.contains(newest.ID));
  EXPECT_EQ(contentIn(*other, repo.ID, newest.ID), pushed[newest.ID]);
  EXPECT_EQ(newest.Size, static_cast<int64_t>(pushed[newest.ID].size()));
  expectStoredTotalIsTheSum(repo.OwnerID);
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_EQ(storedBlobs(), std::set<std::string>{newest.SHA256});
}

// Instances started at the same moment on an empty database create the schema once, and all
// come up.
TEST_F(PgStoreTest, InstancesStartingTogetherOnAnEmptyDatabaseAllComeUp) {
  store_.reset();
  std::string why;
  auto pg = testsupport::SharedPostgres(&why);
  ASSERT_TRUE(pg && *pg);
  auto fresh = (*pg)->CreateDatabase();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  url_ = *fresh;
  constexpr int kInstances = 4;
  std::vector<Result<std::unique_ptr<Store>>> opened;
  for (int i = 0; i < kInstances; ++i) opened.emplace_back(Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] { opened[i] = openStore(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kInstances; ++i) {
    ASSERT_TRUE(opened[i]) << opened[i].error().Message();
  }
  PgResult version = query("SELECT version FROM kiv_schema");
  ASSERT_EQ(version.Rows(), 1);
  EXPECT_EQ(version.Int(0, 0), kPgSchemaVersion);
  auto user = (*opened[0])->UserForEmail("a@x.org");
  ASSERT_TRUE(user);
  auto repo = (*opened[1])->CreateRepo(user->ID, "r", "r");
  ASSERT_TRUE(repo);
  auto put = putTo(**opened[2], *repo, "a.txt", "one");
  ASSERT_TRUE(put) << put.error().Message();
  auto listed = (*opened[3])->ListFiles(repo->ID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// A content is synced (file, its directory, the blob root) before its row commits; an upload
// whose content cannot be synced is refused, never listed, and leaves no blob.
TEST_F(PgStoreTest, AContentIsOnDiskBeforeItsRowCommits) {
  std::vector<std::string> synced;
  bool failSync = false;
  store_ = another([&](const std::string& path) -> Status {
    if (failSync) return Fail(Error("sync " + path + ": Input/output error"));
    synced.push_back(path);
    return {};
  });
  ASSERT_TRUE(store_);
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile a = put(repo, "a.txt", "one");
  const fs::path blob = blobPath(a.SHA256);
  EXPECT_EQ(synced, (std::vector<std::string>{blob.string(), blob.parent_path().string(),
                                              (dir_ / "blobs").string()}));

  failSync = true;
  auto refused = putTo(*store_, repo, "b.txt", "two");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Input/output error"), std::string::npos);
  failSync = false;
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].ID, a.ID);
  EXPECT_EQ(storedBlobs(), std::set<std::string>{a.SHA256});
  expectStoredTotalIsTheSum(repo.OwnerID);
}

// Collection in one instance never takes a content that another instance is uploading: here
// the upload is held between putting its blob in place and committing its row, while the
// other instance deletes the last file using that content and collects, and while a third
// instance starts (which collects everything unused).
TEST_F(PgStoreTest, CollectionSparesAContentAnotherInstanceIsUploading) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  const std::string shared = "the same bytes in both";
  put(repo, "old.txt", shared);
  const std::string fresh = "new bytes, in no row yet";

  for (const std::string& content : {shared, fresh}) {
    SCOPED_TRACE(content);
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    auto uploader = another([&](const std::string&) -> Status {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return {};
    });
    ASSERT_TRUE(uploader);
    Result<StoredFile> uploaded = Fail("not run");
    std::thread upload([&] { uploaded = putTo(*uploader, repo, "new.txt", content); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return holding; });
    }
    EXPECT_TRUE(store_->DeletePaths(repo.ID, {"old.txt"}));
    EXPECT_TRUE(store_->ListFiles(repo.ID)) << "collects what the deletion released";
    Result<std::unique_ptr<Store>> starting = Fail("not run");
    std::thread third([&] { starting = openStore(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    upload.join();
    third.join();
    ASSERT_TRUE(uploaded) << uploaded.error().Message();
    ASSERT_TRUE(starting) << starting.error().Message();
    EXPECT_EQ(contentIn(**starting, repo.ID, uploaded->ID), content);
    ASSERT_TRUE(store_->DeletePaths(repo.ID, {"new.txt"}));
  }
}

// The PostgreSQL store's own behaviours that hold whichever way it keeps contents.
class PgBlobsTest : public PgStoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { setUpBackend(GetParam()); }
};

// Contents nobody uses stay for the grace period (an upload elsewhere may be about to use them),
// then go.
TEST_P(PgBlobsTest, UnusedContentsStayForTheGracePeriod) {
  store_ = another(nullptr, 3600);
  ASSERT_TRUE(store_);
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile a = put(repo, "a.txt", "one");
  ASSERT_TRUE(store_->DeletePaths(repo.ID, {"a.txt"}));
  ASSERT_TRUE(store_->ListFiles(repo.ID));
  EXPECT_TRUE(blobExists(a.SHA256)) << "within the grace period";
  PgResult since = query("SELECT unreferenced_since IS NOT NULL FROM contents");
  ASSERT_EQ(since.Rows(), 1);
  EXPECT_TRUE(since.Bool(0, 0)) << "marked unused when first seen so";
  store_.reset();
  store_ = another(nullptr, 3600);
  EXPECT_TRUE(blobExists(a.SHA256)) << "a start-up collection keeps the grace period too";
  reopen();  // without one
  EXPECT_FALSE(blobExists(a.SHA256));
  EXPECT_EQ(query("SELECT 1 FROM contents").Rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PgBlobsTest,
                         ::testing::Values(Backend::kPostgres, Backend::kPostgresS3), backendName);

class PgS3StoreTest : public PgStoreTest {
 protected:
  void SetUp() override { setUpBackend(Backend::kPostgresS3); }
};

// A content whose object the store could not remove keeps its record, so that a later collection
// removes it: neither an object without a record (kept forever) nor a record without its object.
TEST_F(PgS3StoreTest, AnObjectThatCouldNotBeRemovedGoesInALaterCollection) {
  testsupport::ServerRelay relay;
  const std::string endpoint = s3_->Endpoint;
  ASSERT_TRUE(relay.start(endpoint));
  s3_->Endpoint = relay.baseURL();
  reopen();
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile a = put(repo, "a.txt", "unused soon");
  relay.close();  // the object store is out of reach from here on
  ASSERT_TRUE(store_->DeletePaths(repo.ID, {"a.txt"}));
  auto& pg = static_cast<PgStore&>(*store_);
  EXPECT_FALSE(pg.CollectGarbage());
  EXPECT_TRUE(blobExists(a.SHA256));
  EXPECT_EQ(query("SELECT 1 FROM contents").Rows(), 1) << "the record stays for a later pass";
  ASSERT_TRUE(relay.start(endpoint, relay.port()));
  auto again = pg.CollectGarbage();
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(blobExists(a.SHA256));
  EXPECT_EQ(query("SELECT 1 FROM contents").Rows(), 0);
}

}  // namespace
}  // namespace kiv::server
