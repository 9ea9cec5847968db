// The server's persistent state: users, sessions, magic links, repos and files in SQLite (WAL)
// under DATA/kiv.db, file contents in the blob store under DATA/blobs. One connection guarded
// by one mutex serialises all writes; lookups and listings read through a pool of read-only
// connections beside it. The bytes of uploads and downloads move outside the mutex. Blob
// placement and blob removal happen under the same mutex as the rows that refer to them, so a
// blob is never collected while a row about to use it is being written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/blobs.h"
#include "server/rules.h"
#include "server/sqlite.h"

namespace kiv::server {

struct User {
  std::string ID;
  std::string Email;
  std::optional<std::string> Username;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct Repo {
  std::string ID;
  std::string OwnerID;
  std::string Slug;
  std::string DisplayName;
  std::string Visibility;
};

struct StoredFile {
  std::string ID;
  std::string RepoID;
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string LastModified;
  Visibility Vis = Visibility::kPrivate;
  std::optional<std::string> Caption;
  std::optional<double> SortOrder;
};

// An open descriptor on a stored file's content; the holder closes it.
struct OpenedFile {
  StoredFile File;
  int Fd = -1;
};

// How long a magic link stays usable, in seconds.
inline constexpr int64_t kMagicLinkLifetime = 15 * 60;

// Error payloads the routes turn into status codes.
struct QuotaExceeded {};
struct UsernameTaken {};

// Forces written data to disk: a file's own, or for a directory everything on its file system.
using DiskSyncer = std::function<Status(const std::string& path)>;
Status SyncToDisk(const std::string& path);

// The files of one repo as they stood when the listing was opened, in path byte order, read a
// row at a time. Holds a read-only connection until it is destroyed, which must happen before
// the store is.
class FileListing {
 public:
  // The next file; nullopt after the last.
  Result<std::optional<StoredFile>> Next();

 private:
  friend class Store;
  explicit FileListing(ReadPool::Lease conn) : conn_(std::move(conn)) {}

  ReadPool::Lease conn_;
  std::optional<Statement> rows_;  // declared after conn_: finished before it goes back
  bool rowReady_ = false;          // the statement stands on a row not yet returned
  bool done_ = false;
};

class Store {
 public:
  // Opens or creates the database and blob store in `dataDir` and removes blobs that no row
  // refers to; after a crash, first drops the file versions whose content did not reach the
  // disk and puts back the synced versions they replaced. `sync` makes contents and the
  // database's log durable (tests watch or fail it).
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir,
                                             DiskSyncer sync = SyncToDisk);

  // Sign-in. Times are Unix seconds.
  Status AddMagicLink(const std::string& tokenHash, const std::string& email, int64_t expiresAt);
  // Deletes the link and returns its e-mail address; nullopt when unknown, used or expired.
  Result<std::optional<std::string>> ConsumeMagicLink(const std::string& tokenHash, int64_t now);
  // The user with that address, created on first sign-in.
  Result<User> UserForEmail(const std::string& email);
  Status AddSession(const std::string& tokenHash, const std::string& userID);
  Result<std::optional<User>> SessionUser(const std::string& tokenHash);
  // Fails with an UsernameTaken payload when another user holds `name`.
  Result<User> ClaimUsername(const std::string& userID, const std::string& name);

  // Repos.
  Result<std::vector<Repo>> ListRepos(const std::string& ownerID);
  // Takes `slugBase`, or the first free "slugBase-n" for n = 2, 3, ...
  Result<Repo> CreateRepo(const std::string& ownerID, const std::string& slugBase,
                          const std::string& displayName);
  // The session's user and, when that user owns it, the repo: one read for the two lookups
  // every sync request makes. nullopt for an unknown session.
  Result<std::optional<std::pair<User, std::optional<Repo>>>> SessionRepo(
      const std::string& tokenHash, const std::string& repoID);
  Result<std::optional<Repo>> RepoBySlug(const std::string& slug);

  // Files. New contents are written through Blobs().Create() and handed to PutFile.
  BlobStore& Blobs() { return *blobs_; }
  // Every file row the listing holds, and its content, is on disk first. Uploads and commits
  // are not synced one by one, and clients record files as synced only from a listing, so a
  // power cut can never turn an upload they were told about into a deletion on the server.
  Result<std::unique_ptr<FileListing>> OpenListing(const std::string& repoID);
  // The whole listing at once, for small repos.
  Result<std::vector<StoredFile>> ListFiles(const std::string& repoID);
  Result<std::optional<OpenedFile>> OpenFileByID(const std::string& repoID,
                                                 const std::string& fileID);
  Result<std::optional<OpenedFile>> OpenFileByPath(const std::string& repoID,
                                                   const std::string& path);
  // The owner's stored bytes as they would be once `path` of the repo is replaced. The store
  // keeps each owner's total as files come and go, so this costs the same for any number.
  Result<int64_t> UsageWithout(const std::string& ownerID, const std::string& repoID,
                               const std::string& path);
  // Stores a finished upload as the new version of `file.Path` under a new file ID (the other
  // fields of `file` are taken as given). With a quota, fails with a QuotaExceeded payload when
  // the owner's bytes would go over it.
  Result<StoredFile> PutFile(const std::string& ownerID, StoredFile file, BlobWriter& content,
                             std::optional<int64_t> quota);
  // Deletes the listed paths that exist and returns how many it deleted.
  Result<int64_t> DeletePaths(const std::string& repoID, const std::vector<std::string>& paths);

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
  std::unique_ptr<BlobStore> blobs_;
  DiskSyncer sync_;
  std::string logPath_;
  int64_t syncedChanges_ = 0;  // the connection's change count when the log was last synced
  // File rows whose content may not be on disk yet, or superseded rows waiting for them.
  bool flushPending_ = false;
  // Contents that replaced or deleted rows used; removed once that change is on disk (a restart
  // collects them too). Superseded rows hold on to theirs until the sync that drops them.
  std::set<std::string> released_;
};

}  // namespace kiv::server
