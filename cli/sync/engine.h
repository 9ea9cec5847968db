// The transfer engine: downloads files into the folder and uploads files with their metadata,
// several at once, reporting through a TransferStatus in list order and starting nothing new
// after the first failure. It neither plans, nor deletes, nor touches the index, nor prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/sync.h"
#include "base/context.h"
#include "base/error.h"
#include "config/kivconfig.h"
#include "sync/download.h"
#include "sync/naming.h"

namespace kiv::sync {

// One file to download: the bytes must be exactly Size bytes (at most kMaxFileSize when Size
// is -1, unknown) with this SHA256. `Expect` is what
// the scan saw at the target; the download is skipped when the target no longer looks so.
struct PullFileInfo {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string FileID;
  LocalExpectation Expect;
};

// One file to upload, as the local manifest described it when the command started.
struct PushChange {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string LastModified;
  sync::Visibility Visibility = sync::Visibility::Public;
};

// The paths downloaded (in list order), those skipped because the local file changed during
// the run or the server no longer had the version (their index entry must stay as it was, so
// that the next run plans them again), and how the run ended.
struct PullOutcome {
  std::vector<std::string> Pulled;
  std::vector<std::string> Skipped;
  kiv::Status Status;
};

// Downloads are made durable in batches of at most this many files or bytes.
inline constexpr size_t kStagedFiles = 256;
inline constexpr int64_t kStagedBytes = int64_t{64} << 20;

// Files larger than this report their bytes while they move, at most once per interval.
inline constexpr int64_t kByteProgressMin = int64_t{8} << 20;
inline constexpr std::chrono::milliseconds kByteProgressInterval{250};

// What a transfer run tells its caller while it goes; the command turns it into output. The
// engine makes one call at a time, whatever the number of transfers under way.
class TransferStatus {
 public:
  virtual ~TransferStatus() = default;
  // File `current` of `total` (from 1) is about to be downloaded or uploaded.
  virtual void PullStarted(const std::string& path, int64_t current, int64_t total) = 0;
  virtual void PushStarted(const std::string& path, int64_t current, int64_t total) = 0;
  // A download left out because its target is not safe to write (see IsSafeLocalTarget).
  virtual void UnsafePathSkipped(const std::string& path) = 0;
  // A download left alone, and why ("it changed during the sync").
  virtual void FileSkipped(const std::string& path, const std::string& reason) = 0;
  // Cancellation ended a push after `pushed` of `total` files.
  virtual void PushInterrupted(int64_t pushed, int64_t total) = 0;
  // `done` of the `total` bytes of a large file moved, `elapsed` after its transfer began.
  virtual void BytesMoved(const std::string& /*path*/, int64_t /*done*/, int64_t /*total*/,
                          std::chrono::milliseconds /*elapsed*/) {}
  // The transfer of a file that reported BytesMoved ended, done or not.
  virtual void TransferEnded(const std::string& /*path*/) {}
};

// Each run moves up to `Transfers` files at once (1: one after the other); with `GrowTo` above
// it, a run may widen up to GrowTo while each widening raises the rate of finished files (a
// slow link). Started-reports come
// in list order as each transfer starts; after a failure no further transfer starts, those
// under way finish, and the failure reported is the first in list order.
struct Engine {
  api::SyncClient& Client;
  TransferStatus& Report;
  int Transfers = 1;
  int GrowTo = 0;

  // Downloads each file to `absFolder`/Path through StageDownload and CommitStaged, creating
  // missing directories (0755) and new files (0644; an existing file keeps its mode). A path that
  // is not safe to write is reported as UnsafePathSkipped; a target changed since the scan as
  // FileSkipped with "it changed during the sync"; a version the server answers 404 for with
  // "the server no longer has this version". Any other failure ("pulling PATH: ...") ends the
  // run and leaves that target as it was; cancellation is noticed before each file starts.
  PullOutcome RunPull(const Context& ctx, const std::string& absFolder,
                      const std::vector<PullFileInfo>& files);

  // Uploads each change with its caption and sort order from `settings` (may be null). Ends at
  // the first failure ("pushing PATH: ..."); a cancellation noticed before a file starts is
  // reported as PushInterrupted (the uploads completed) and ends the run. Returns, in the order
  // of `changes`, the ID the server gave each stored file ("" where its answer did not say).
  Result<std::vector<std::string>> RunPush(const Context& ctx, const std::string& absFolder,
                                           const std::vector<PushChange>& changes,
                                           const config::KivConfig* settings);
};

}  // namespace kiv::sync
