// The transfer engine: downloads files into the folder and uploads files with their metadata,
// one at a time, reporting through a TransferStatus and stopping at the first failure. It
// neither plans, nor deletes, nor touches the index, nor prints.
#pragma once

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

// What a transfer run tells its caller while it goes; the command turns it into output.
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
};

struct Engine {
  api::SyncClient& Client;
  TransferStatus& Report;

  // Downloads each file to `absFolder`/Path through DownloadVerified, creating missing
  // directories (0755) and new files (0644; an existing file keeps its mode). A path that is not
  // safe to write is reported as UnsafePathSkipped; a target changed since the scan as
  // FileSkipped with "it changed during the sync"; a version the server answers 404 for with
  // "the server no longer has this version". Any other failure ("pulling PATH: ...") ends the
  // run and leaves that target as it was; cancellation is noticed between files.
  PullOutcome RunPull(const Context& ctx, const std::string& absFolder,
                      const std::vector<PullFileInfo>& files);

  // Uploads each change with its caption and sort order from `settings` (may be null). Ends at
  // the first failure ("pushing PATH: ..."); between files a cancellation is reported as
  // PushInterrupted and ends the run.
  kiv::Status RunPush(const Context& ctx, const std::string& absFolder,
                      const std::vector<PushChange>& changes, const config::KivConfig* settings);
};

}  // namespace kiv::sync
