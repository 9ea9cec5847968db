// Downloads that never leave partial or unverified content under a real name. The bytes go to
// a temporary file that no scan sees, are counted and hashed on the way, and must match the
// size and hash the server announced; only then is the file flushed and renamed over the
// target, and the directory flushed. A crash at any moment leaves either the old file or the
// complete new one; the temporary files it leaves are removed by a later run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/sync.h"
#include "base/context.h"
#include "base/error.h"
#include "sync/manifest.h"

namespace kiv::sync {

// The payload of a download whose bytes were not the announced content.
struct ContentMismatch {};
// The payload of a download skipped because the local file changed since the scan.
struct ChangedLocally {};

// What the scan saw at a target before a download or deletion replaces it.
struct LocalExpectation {
  bool Check = true;               // false: replace whatever is there
  std::optional<FileStamp> Stamp;  // nullopt: there was no file, and there must still be none
};

// True when the file at `abs` still looks as the scan saw it: same size, times, inode and
// device, or still absent when it was absent.
bool StillAsScanned(const std::string& abs, const std::optional<FileStamp>& seen);

// Directories whose renames are not yet flushed. The downloads of one run share it, so each
// directory is flushed once, when the run ends and before anything records its files, instead
// of once per file. Until then a power cut can only undo a rename: the target keeps its old,
// complete content (every new content is flushed before its rename).
class PendingDirSyncs {
 public:
  void Add(const std::string& dir);
  // Flushes every directory added; the first failure, after trying them all.
  Status FlushAll();

 private:
  std::mutex mu_;
  std::set<std::string> dirs_;
};

struct DownloadRequest {
  std::string RelPath;  // checked safe by the caller
  std::string FileID;
  std::string SHA256;  // announced content
  int64_t Size = 0;    // -1 when unknown: then at most kMaxFileSize bytes are taken
  LocalExpectation Expect;
  api::ByteProgress Received;               // hears the bytes received so far (may be empty)
  PendingDirSyncs* DeferDirSync = nullptr;  // null: the directory is flushed right away
};

// A verified download waiting in its temporary file, not yet flushed, for the rename over its
// target. Dropping it removes the temporary file.
class StagedDownload {
 public:
  StagedDownload() = default;
  StagedDownload(StagedDownload&& other) noexcept { *this = std::move(other); }
  StagedDownload& operator=(StagedDownload&& other) noexcept;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;
  ~StagedDownload();

  int64_t Size() const { return written_.st_size; }

 private:
  friend Result<StagedDownload> StageDownload(api::SyncClient&, const Context&, const std::string&,
                                              const DownloadRequest&);
  friend std::vector<Status> CommitStaged(std::vector<StagedDownload>&, PendingDirSyncs&);
  void discard();  // removes the temporary file and its note

  std::string tmp_;     // empty once renamed
  std::string note_;    // the note for a temporary file beside its target, or empty
  std::string target_;  // absolute
  LocalExpectation expect_;
  struct stat written_ {};
};

// The first half of DownloadVerified: the bytes are fetched and verified into a temporary file,
// which is closed but not flushed. The same errors, but for the rename's.
Result<StagedDownload> StageDownload(api::SyncClient& client, const Context& ctx,
                                     const std::string& absFolder, const DownloadRequest& req);

// The second half for many at once: one flush of each file system holding them (instead of one
// per file, which costs more than the transfer of a small file), then for each, in order, the
// last look at its target and the rename, its directory added to `dirSyncs`. One status each:
// ChangedLocally when the target changed, or a failure to flush or rename.
std::vector<Status> CommitStaged(std::vector<StagedDownload>& staged, PendingDirSyncs& dirSyncs);

// Downloads `req` into `absFolder`/RelPath. Errors: "creating directory for PATH: ...",
// "opening a temporary file for PATH: ...", the client's error, a ContentMismatch ("content did
// not match: ..."), a ChangedLocally ("it changed during the sync"), or a failure to flush or
// rename. The target is untouched on every failure.
Status DownloadVerified(api::SyncClient& client, const Context& ctx, const std::string& absFolder,
                        const DownloadRequest& req);

// Removes temporary files that earlier runs left behind in `absFolder` (a crash, a kill);
// those of a process that is still running stay.
void RemoveDownloadLeftovers(const std::string& absFolder);

}  // namespace kiv::sync
