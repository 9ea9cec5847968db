// The store for several server processes: metadata in PostgreSQL, contents in a blob directory
// that every process shares (DATA/blobs) or in one bucket of an object store (s3.h). Nothing in
// one process decides for the others:
// - a content is synced to disk (or its PUT answered 200) before the row that uses it commits,
//   and a commit is durable, so whatever a listing shows survives a crash of any process or
//   machine;
// - uploads of one owner take that owner's row lock (SELECT ... FOR UPDATE) to check the quota
//   and replace the path's version, so concurrent uploads from any process keep the quota and
//   leave one newest version per path;
// - an upload holds the row lock of its content (table `contents`) from before the blob is put
//   in place until its row commits, and garbage collection only takes contents whose row lock
//   it can get and that no committed row uses, and only after they have gone unused for a grace
//   period: a content that a row is about to use is never collected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/pg.h"
#include "server/s3.h"
#include "server/store.h"

namespace kiv::server {

// The newest schema this build knows (table kiv_schema).
extern const int64_t kPgSchemaVersion;

// fsync of a file or a directory.
Status FsyncPath(const std::string& path);

struct PgStoreOptions {
  std::string DatabaseURL;
  // The directory that holds the blobs (under DataDir/blobs), or with S3 only the contents
  // being received.
  std::string DataDir;
  // Keep the contents in this object store rather than in DataDir/blobs.
  std::optional<S3Config> S3;
  // How long a content stays after the last row using it went, in seconds.
  int64_t GarbageGraceSeconds = 3600;
  // Given each new content's file and the directories above it before its row commits.
  DiskSyncer Sync = FsyncPath;
  // Connections kept to the database at most; a request waits while all are busy.
  size_t Connections = 16;
};

class PgStore : public Store {
 public:
  // Connects, creates or upgrades the schema (one process at a time), prepares the blob
  // directory, and collects contents that no row uses.
  static Result<std::unique_ptr<PgStore>> Open(PgStoreOptions opts);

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

  // Removes the contents that no row has used for the grace period: `only` those, or all.
  Status CollectGarbage(const std::optional<std::vector<std::string>>& only = std::nullopt);

 private:
  explicit PgStore(PgStoreOptions opts);
  Status migrate();
  Status registerOrphans();
  Status syncBlob(const std::string& sha);
  Status collect(const std::optional<std::vector<std::string>>& only);
  void collectInPassing();
  Result<std::optional<OpenedFile>> openFile(const char* sql, const std::string& repoID,
                                             const std::string& key);

  PgStoreOptions opts_;
  PgPool pool_;
  // Contents that this process's changes stopped using, checked at the next listing.
  std::mutex releasedMu_;
  std::set<std::string> released_;
  std::mutex collectMu_;  // one collection at a time in this process
  std::chrono::steady_clock::time_point lastFullCollection_;
};

}  // namespace kiv::server
