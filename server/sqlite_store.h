// The embedded store: SQLite (WAL) under DATA/kiv.db, contents in the blob directory under
// DATA/blobs, for one server process. One connection guarded by one mutex serialises all
// writes; lookups and listings read through a pool of read-only connections beside it. The bytes
// of uploads and downloads move outside the mutex. Blob placement and blob removal happen under
// the same mutex as the rows that refer to them, so a blob is never collected while a row about
// to use it is being written.
//
// Uploads and commits are not synced one by one: a listing first syncs new contents and the
// log. After a crash, start-up drops the file versions whose content did not reach the disk and
// puts back the synced versions they replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/sqlite.h"
#include "server/store.h"

namespace kiv::server {

// The newest schema this build knows (PRAGMA user_version).
extern const int64_t kSqliteSchemaVersion;

// A user row's columns, in the order readUser takes them from `first` on.
inline constexpr const char* kUserColumns = "id, email, username, created_at, updated_at";
User readUser(const Statement& s, int first = 0);

class SqliteListing;

class SqliteStore : public Store {
 public:
  // Opens or creates the database and blob store in `dataDir` and removes blobs that no row
  // refers to; after a crash, first drops the file versions whose content did not reach the
  // disk and puts back the synced versions they replaced. `sync` is given the blob directory
  // (to sync new contents) and the database's log.
  static Result<std::unique_ptr<SqliteStore>> Open(const std::string& dataDir,
                                                   DiskSyncer sync = SyncToDisk);

  Status AddMagicLink(const std::string& tokenHash, const std::string& email,
                      int64_t expiresAt) override;
  Result<std::optional<std::string>> ConsumeMagicLink(const std::string& tokenHash,
                                                      int64_t now) override;
  Result<User> UserForEmail(const std::string& email) override;
  Status AddSession(const std::string& tokenHash, const std::string& userID) override;
  Result<std::optional<User>> SessionUser(const std::string& tokenHash) override;
  Result<User> ClaimUsername(const std::string& userID, const std::string& name) override;

  Result<std::vector<Repo>> ListRepos(const std::string& ownerID) override;
  Result<Repo> CreateRepo(const std::string& ownerID, const std::string& slugBase,
                          const std::string& displayName) override;
  Result<std::optional<std::pair<User, std::optional<Repo>>>> SessionRepo(
      const std::string& tokenHash, const std::string& repoID) override;
  Result<std::optional<Repo>> RepoBySlug(const std::string& slug) override;

  Result<std::unique_ptr<FileListing>> OpenListing(const std::string& repoID) override;
  Result<std::optional<OpenedFile>> OpenFileByID(const std::string& repoID,
                                                 const std::string& fileID) override;
  Result<std::optional<OpenedFile>> OpenFileByPath(const std::string& repoID,
                                                   const std::string& path) override;
  Result<int64_t> UsageWithout(const std::string& ownerID, const std::string& repoID,
                               const std::string& path) override;
  Result<StoredFile> PutFile(const std::string& ownerID, StoredFile file, BlobWriter& content,
                             std::optional<int64_t> quota) override;
  Result<int64_t> DeletePaths(const std::string& repoID,
                              const std::vector<std::string>& paths) override;

 private:
  Status init(const std::string& dataDir);
  Status collectGarbage();
  void removeIfUnreferenced(const std::string& sha);
  Status rollback(Error e);
  Status syncCommits();
  Status makeDurable();
  Status migrate();
  Status recoverUnsynced();
  Result<std::vector<std::pair<std::string, int64_t>>> markedContents();
  Result<int64_t> restoreSuperseded(const std::vector<std::pair<std::string, std::string>>& paths);
  Status settleSynced();
  Result<std::optional<OpenedFile>> openFile(const char* sql, const std::string& repoID,
                                             const std::string& key);
  Result<ReadPool::Lease> reader();
  struct PendingPut;
  void storePuts(const std::vector<PendingPut*>& puts);
  Result<std::optional<std::string>> storeOne(PendingPut& put, bool& placed);

  std::mutex mu_;
  // Uploads waiting for the writer. Whoever takes the writer next stores all of them in one
  // transaction: a commit costs about as much as the rows it holds.
  std::mutex putsMu_;
  std::vector<PendingPut*> puts_;
  Database db_;
  std::unique_ptr<ReadPool> readers_;
  DiskSyncer sync_;
  std::string logPath_;
  std::string blobRoot_;       // synced whole: one flush covers any number of new blobs
  int64_t syncedChanges_ = 0;  // the connection's change count when the log was last synced
  // File rows whose content may not be on disk yet, or superseded rows waiting for them.
  bool flushPending_ = false;
  // Contents that replaced or deleted rows used; removed once that change is on disk (a restart
  // collects them too). Superseded rows hold on to theirs until the sync that drops them.
  std::set<std::string> released_;
};

}  // namespace kiv::server
