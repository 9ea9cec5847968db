#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/crypto.h"
#include "server/sqlite_store.h"
#include "support/files.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { store_.reset(); }
  void reopen() {
    store_.reset();
    auto s = SqliteStore::Open(dir_.string());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  // A user "a@x.org" with one repo "r".
  void newRepo(Repo& out) {
    auto user = store_->UserForEmail("a@x.org");
    ASSERT_TRUE(user);
    auto repo = store_->CreateRepo(user->ID, "r", "r");
    ASSERT_TRUE(repo);
    out = *repo;
  }
  // Stores `content` as `path` of `repo`.
  StoredFile put(const Repo& repo, const std::string& path, const std::string& content) {
    auto w = store_->Blobs().Create();
    EXPECT_TRUE(w);
    EXPECT_TRUE((*w)->Write(content.data(), content.size()));
    auto sha = (*w)->Finish();
    EXPECT_TRUE(sha);
    StoredFile f{"",
                 repo.ID,
                 path,
                 *sha,
                 static_cast<int64_t>(content.size()),
                 "",
                 Visibility::kPublic,
                 std::nullopt,
                 std::nullopt};
    auto stored = store_->PutFile(repo.OwnerID, f, **w, std::nullopt);
    EXPECT_TRUE(stored) << stored.error().Message();
    return *stored;
  }
  fs::path blobPath(const std::string& sha) { return dir_ / "blobs" / sha.substr(0, 2) / sha; }
  bool blobExists(const std::string& sha) { return fs::exists(blobPath(sha)); }
  // The content served for the repo's file `id`; nullopt when there is no such file.
  std::optional<std::string> contentOf(const std::string& repoID, const std::string& id) {
    auto opened = store_->OpenFileByID(repoID, id);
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
  // The owner's stored bytes that the store keeps as files come and go equal a fresh sum of
  // the sizes of the owner's file rows.
  void expectStoredTotalIsTheSum(const std::string& ownerID) {
    Database db;
    ASSERT_TRUE(db.Open((dir_ / "kiv.db").string()));
    auto q = db.Prepare(
        "SELECT COALESCE(SUM(f.size), 0) FROM files f JOIN repos r ON f.repo_id = r.id "
        "WHERE r.owner_id = ?");
    q.Bind(ownerID);
    auto row = q.Step();
    ASSERT_TRUE(row && *row);
    const int64_t sum = q.Int(0);
    auto total = store_->UsageWithout(ownerID, "", "");  // no such file: nothing taken off
    ASSERT_TRUE(total) << total.error().Message();
    EXPECT_EQ(*total, sum) << ownerID;
  }
  std::set<std::string> storedBlobs() {
    auto stored = store_->Blobs().List();
    EXPECT_TRUE(stored);
    return stored ? std::set<std::string>(stored->begin(), stored->end()) : std::set<std::string>();
  }

  testsupport::TempDir tmp_{"kiv-store"};
  const fs::path dir_ = fs::path(tmp_.path()) / "data";  // made by Store::Open
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, MagicLinksAreSingleUseAndExpire) {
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

TEST_F(StoreTest, BlobsGoWhenTheLastFileUsingThemDoes) {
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
TEST_F(StoreTest, ListingSyncsContentsAndCommitsFirstAndFailsWhenItCannot) {
  std::vector<std::string> synced;
  bool failSync = false;
  store_.reset();
  auto opened = SqliteStore::Open(dir_.string(), [&](const std::string& path) -> Status {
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
TEST_F(StoreTest, StartUpDropsUnlistedVersionsWhoseContentWasLost) {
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
TEST_F(StoreTest, PowerCutBringsBackTheListedVersionWhoseReplacementWasLost) {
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
TEST_F(StoreTest, AReplacedListedVersionOutlivesRestartsUntilTheNextListing) {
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
TEST_F(StoreTest, OpensDatabasesOfEarlierVersions) {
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
TEST_F(StoreTest, StoredTotalsFollowEveryChangeOfTheFiles) {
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
TEST_F(StoreTest, ConcurrentUploadsKeepTheQuotaOneByOne) {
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
TEST_F(StoreTest, OpeningAnEarlierDatabaseComputesTheStoredTotals) {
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
TEST_F(StoreTest, AListingReadsTheFilesAsTheyWereWhenItWasOpened) {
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

TEST_F(StoreTest, OpeningCollectsOrphansAndTemporaryFiles) {
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  StoredFile kept = put(repo, "a.txt", "kept");
  std::string orphan(64, 'b');
  fs::create_directories(dir_ / "blobs" / "bb");
  std::ofstream(dir_ / "blobs" / "bb" / orphan) << "orphan";
  std::ofstream(dir_ / "blobs" / "tmp" / "partial") << "partial upload";

  reopen();
  EXPECT_TRUE(blobExists(kept.SHA256));
  EXPECT_FALSE(blobExists(orphan));
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "tmp" / "partial"));
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].ID, kept.ID);
}

}  // namespace
}  // namespace kiv::server
