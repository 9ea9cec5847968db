// The four repo-scoped file operations the transfer engine and the transfer commands need.
// Abstract so that the engine can be handed a substitute in tests; Client implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"
#include "base/context.h"

namespace kiv::api {

// Receives a downloaded body piece by piece; an error stops the download and is returned.
using BodyWriter = std::function<Status(std::string_view)>;
// Told how many bytes of a body have gone so far; called often, from the transfer's thread.
using ByteProgress = std::function<void(int64_t done)>;

class SyncClient {
 public:
  virtual ~SyncClient() = default;

  // The repo's files as the server holds them, in the server's order.
  virtual Result<std::vector<ServerFile>> GetServerManifest(const Context& ctx) = 0;
  // Streams the file's content into `w`. What was written before a failure stays written.
  virtual Status PullFile(const Context& ctx, const std::string& fileID, const BodyWriter& w) = 0;
  // Uploads the file at `localPath` (its bytes as they are on disk now) with `meta`; `sent`
  // (may be empty) hears how many of the file's bytes have gone. Returns the ID the server gave
  // the stored file when its answer names the file sent (same path and hash), else "".
  virtual Result<std::string> PushFile(const Context& ctx, const PushMetadata& meta,
                                       const std::string& localPath,
                                       const ByteProgress& sent = {}) = 0;
  // Deletes the paths from the repo in one request; returns how many the server deleted.
  virtual Result<int64_t> CommitDeletions(const Context& ctx,
                                          const std::vector<std::string>& paths) = 0;
};

}  // namespace kiv::api
