// The transfer engine: downloads files into the folder and uploads files with their metadata,
// one at a time, reporting progress through the printer and stopping at the first failure. It
// neither plans, nor deletes, nor touches the index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/sync.h"
#include "base/context.h"
#include "base/error.h"
#include "config/kivconfig.h"
#include "output/printer.h"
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

struct Engine {
  api::SyncClient& Client;
  output::Printer& Printer;

  // Downloads each file to `absFolder`/Path through DownloadVerified, creating missing
  // directories (0755) and new files (0644; an existing file keeps its mode). A path that is not
  // safe to write (see IsSafeLocalTarget) is skipped with the warning "Skipping PATH: unsafe
  // path"; a target changed since the scan with "Skipped PATH: it changed during the sync"; a
  // version the server answers 404 for with "Skipped PATH: the server no longer has this
  // version". Any other failure ("pulling PATH: ...") ends the run and leaves that target as it
  // was; cancellation is noticed between files.
  PullOutcome RunPull(const Context& ctx, const std::string& absFolder,
                      const std::vector<PullFileInfo>& files);

  // Uploads each change with its caption and sort order from `settings` (may be null). Ends at
  // the first failure ("pushing PATH: ..."); between files a cancellation warns
  // "Push interrupted. N of M files pushed." and ends the run.
  kiv::Status RunPush(const Context& ctx, const std::string& absFolder,
                      const std::vector<PushChange>& changes, const config::KivConfig* settings);
};

}  // namespace kiv::sync
