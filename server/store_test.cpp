#include "server/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kiv-store-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    reopen();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void reopen() {
    store_.reset();
    auto s = Store::Open(dir_.string());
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
  bool blobExists(const std::string& sha) {
    return fs::exists(dir_ / "blobs" / sha.substr(0, 2) / sha);
  }

  fs::path dir_;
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
  auto opened = Store::Open(dir_.string(), [&](const std::string& path) -> Status {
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
}

// A data directory from before the unsynced marks opens, and its files stay listed.
TEST_F(StoreTest, OpensADatabaseOfTheFirstVersion) {
  store_.reset();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  {
    Database db;
    ASSERT_TRUE(db.Open((dir_ / "kiv.db").string()));
    ASSERT_TRUE(db.Exec(R"sql(
      CREATE TABLE files(id TEXT PRIMARY KEY, repo_id TEXT NOT NULL, path TEXT NOT NULL,
        sha256 TEXT NOT NULL, size INTEGER NOT NULL, last_modified TEXT NOT NULL,
        visibility TEXT NOT NULL, caption TEXT, sort_order REAL, created_at TEXT NOT NULL,
        UNIQUE(repo_id, path));
      PRAGMA user_version = 1;)sql"));
  }
  reopen();
  Repo repo;
  ASSERT_NO_FATAL_FAILURE(newRepo(repo));
  put(repo, "a.txt", "one");
  reopen();
  auto files = store_->ListFiles(repo.ID);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "a.txt");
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
