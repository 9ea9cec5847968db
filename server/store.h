// The server's persistent state behind one interface: users, sessions, magic links, repos and
// file rows in a metadata store, file contents in a content-addressed blob store. Two metadata
// backends, chosen at start-up (OpenStore):
// - SQLite (sqlite_store.h), the embedded default: one process owns DATA/kiv.db and DATA/blobs.
// - PostgreSQL (pg_store.h): several server processes share one database and one blob directory
//   or one bucket of an S3-compatible object store (s3.h).
// Whatever the backend, a file row is never listed before its content is durably stored, and a
// content is never collected while a row uses it or is about to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/blobs.h"
#include "server/rules.h"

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

// A stored file and its content, open for reading; the content stays readable while it is held,
// even if the file is deleted meanwhile.
struct OpenedFile {
  StoredFile File;
  std::unique_ptr<ContentReader> Content;
};

// How long a magic link stays usable, in seconds.
inline constexpr int64_t kMagicLinkLifetime = 15 * 60;

// Error payloads the routes turn into status codes.
struct QuotaExceeded {};
struct UsernameTaken {};
// The database could not grow: its disk or quota is full.
struct StorageFull {};
// Whether `e` failed for want of space: a full disk or quota under the blobs (ENOSPC,
// EDQUOT) or under the database.
bool IsStorageFull(const Error& e);

// Creates the data directory private to this user, and takes group and other access away from
// one (and its database and outbox files) that an older version left open. What it changed, and
// what it could not (a file of another owner, say), come back for the log; only a directory
// that cannot be made fails.
struct DataDirReport {
  std::vector<std::string> Fixed;
  std::vector<std::string> Problems;
};
Result<DataDirReport> PrepareDataDir(const std::string& dir);

// Forces written data to disk (tests watch or fail it). Each backend says which paths it gives.
using DiskSyncer = std::function<Status(const std::string& path)>;
// A file's data, or for a directory everything on its file system.
Status SyncToDisk(const std::string& path);

// The current UTC time with milliseconds, "2024-05-01T09:30:00.250Z".
std::string NowISO();

// The files of one repo as they stood when the listing was opened, in path byte order, read a
// row at a time. It holds a database connection until it is destroyed, which must happen before
// the store is.
class FileListing {
 public:
  virtual ~FileListing() = default;
  // The next file; nullopt after the last.
  virtual Result<std::optional<StoredFile>> Next() = 0;
};

// The refusal to open a database that a newer kiv-server has upgraded.
std::string NewerSchemaMessage(int64_t found, int64_t supported);

class Store {
 public:
  virtual ~Store() = default;

  // Sign-in. Times are Unix seconds.
  virtual Status AddMagicLink(const std::string& tokenHash, const std::string& email,
                              int64_t expiresAt) = 0;
  // Deletes the link and returns its e-mail address; nullopt when unknown, used or expired.
  virtual Result<std::optional<std::string>> ConsumeMagicLink(const std::string& tokenHash,
                                                              int64_t now) = 0;
  // The user with that address, created on first sign-in.
  virtual Result<User> UserForEmail(const std::string& email) = 0;
  virtual Status AddSession(const std::string& tokenHash, const std::string& userID) = 0;
  virtual Result<std::optional<User>> SessionUser(const std::string& tokenHash) = 0;
  // Fails with an UsernameTaken payload when another user holds `name`.
  virtual Result<User> ClaimUsername(const std::string& userID, const std::string& name) = 0;

  // Repos, in the order they were created.
  virtual Result<std::vector<Repo>> ListRepos(const std::string& ownerID) = 0;
  // Takes `slugBase`, or the first free "slugBase-n" for n = 2, 3, ...
  virtual Result<Repo> CreateRepo(const std::string& ownerID, const std::string& slugBase,
                                  const std::string& displayName) = 0;
  // The session's user and, when that user owns it, the repo: one read for the two lookups
  // every sync request makes. nullopt for an unknown session.
  virtual Result<std::optional<std::pair<User, std::optional<Repo>>>> SessionRepo(
      const std::string& tokenHash, const std::string& repoID) = 0;
  virtual Result<std::optional<Repo>> RepoBySlug(const std::string& slug) = 0;

  // Files. New contents are written through Blobs().Create() and handed to PutFile.
  BlobStore& Blobs() { return *blobs_; }
  // Every file row the listing holds, and its content, is on disk first: clients record files
  // as synced only from a listing, so a power cut can never turn an upload they were told about
  // into a deletion on the server.
  virtual Result<std::unique_ptr<FileListing>> OpenListing(const std::string& repoID) = 0;
  // The whole listing at once, for small repos.
  Result<std::vector<StoredFile>> ListFiles(const std::string& repoID);
  virtual Result<std::optional<OpenedFile>> OpenFileByID(const std::string& repoID,
                                                         const std::string& fileID) = 0;
  virtual Result<std::optional<OpenedFile>> OpenFileByPath(const std::string& repoID,
                                                           const std::string& path) = 0;
  // The owner's stored bytes as they would be once `path` of the repo is replaced. The store
  // keeps each owner's total as files come and go, so this costs the same for any number.
  virtual Result<int64_t> UsageWithout(const std::string& ownerID, const std::string& repoID,
                                       const std::string& path) = 0;
  // Stores a finished upload as the new version of `file.Path` under a new file ID (the other
  // fields of `file` are taken as given). With a quota, fails with a QuotaExceeded payload when
  // the owner's bytes would go over it. Uploads of one owner that race each other are checked
  // one after the other, also across server processes sharing a database.
  virtual Result<StoredFile> PutFile(const std::string& ownerID, StoredFile file,
                                     BlobWriter& content, std::optional<int64_t> quota) = 0;
  // Deletes the listed paths that exist and returns how many it deleted.
  virtual Result<int64_t> DeletePaths(const std::string& repoID,
                                      const std::vector<std::string>& paths) = 0;

 protected:
  std::unique_ptr<BlobStore> blobs_;
};

// Where a server keeps its state: `DataDir` alone is the embedded SQLite store with its blobs;
// with `DatabaseURL` (postgresql://...) the metadata lives in PostgreSQL and `DataDir` holds
// only the blobs.
// With `BlobsURL` (s3://BUCKET?endpoint=...&region=...) the contents live in that object
// store, with credentials from the environment (AWS_ACCESS_KEY_ID, ...); it needs PostgreSQL.
struct StoreConfig {
  std::string DataDir;
  std::string DatabaseURL;
  std::string BlobsURL;
};
Result<std::unique_ptr<Store>> OpenStore(const StoreConfig& config);

}  // namespace kiv::server
