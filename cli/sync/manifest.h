// The local manifest: one entry per regular file of a folder that takes part in syncing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sync/ignore.h"
#include "sync/naming.h"

namespace kiv::sync {

struct ManifestEntry {
  std::string Path;          // relative, "/"-separated, no leading "/"
  std::string SHA256;        // 64 lowercase hex digits
  int64_t Size = 0;          // bytes, as seen before hashing
  std::string LastModified;  // UTC, whole milliseconds: "2024-05-01T09:30:00.250Z"
  sync::Visibility Visibility = sync::Visibility::Public;
};

// Receives one warning text; commands forward it to the printer.
using WarnFunc = std::function<void(const std::string&)>;

// Files larger than this are left out of the manifest (a file of exactly this size is kept).
inline constexpr int64_t kMaxFileSize = 104857600;

// Walks `absFolder` depth-first without following symbolic links and returns the entries
// sorted by Path in byte order. Hidden paths (so .kiv too), "+" paths, ignored paths,
// non-regular files and names that are not valid UTF-8 are left out; problems below the folder
// skip one entry with a warning (none when `warn` is empty). Only an error reading the folder
// itself fails the build.
Result<std::vector<ManifestEntry>> BuildManifest(const std::string& absFolder,
                                                 const IgnoreMatcher* matcher = nullptr,
                                                 const WarnFunc& warn = {});

}  // namespace kiv::sync
