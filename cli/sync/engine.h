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
#include "sync/naming.h"

namespace kiv::sync {

// One file to download. Only Path and FileID are used; the bytes are not checked against the
// hash.
struct PullFileInfo {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string FileID;
};

// One file to upload, as the local manifest described it when the command started.
struct PushChange {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string LastModified;
  sync::Visibility Visibility = sync::Visibility::Public;
};

// The paths downloaded (in list order) and how the run ended.
struct PullOutcome {
  std::vector<std::string> Pulled;
  kiv::Status Status;
};

struct Engine {
  api::SyncClient& Client;
  output::Printer& Printer;

  // Downloads each file to `absFolder`/Path, creating missing directories (0755) and new files
  // (0644; an existing file keeps its mode). A path that is not safe to write (see
  // IsSafeLocalTarget) is skipped with the warning "Skipping PATH: unsafe path". A failed
  // download removes its target and ends the run; cancellation is noticed between files.
  PullOutcome RunPull(const Context& ctx, const std::string& absFolder,
                      const std::vector<PullFileInfo>& files);

  // Uploads each change with its caption and sort order from `settings` (may be null). Ends at
  // the first failure ("pushing PATH: ..."); between files a cancellation warns
  // "Push interrupted. N of M files pushed." and ends the run.
  kiv::Status RunPush(const Context& ctx, const std::string& absFolder,
                      const std::vector<PushChange>& changes, const config::KivConfig* settings);
};

}  // namespace kiv::sync
