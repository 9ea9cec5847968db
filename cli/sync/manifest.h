// The local manifest: one entry per regular file of a folder that takes part in syncing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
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
  bool operator==(const ManifestEntry&) const = default;
};

// Receives one warning text; commands forward it to the printer.
using WarnFunc = std::function<void(const std::string&)>;

// Files larger than this are left out of the manifest (a file of exactly this size is kept).
inline constexpr int64_t kMaxFileSize = 104857600;

// What identifies one version of a file on disk without reading it, and the hash of that
// version. Within one command run a second scan reuses the hash of a file whose stamp has not
// changed since the first scan; a write changes the ctime, a replacement the inode.
struct FileStamp {
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;
  uint64_t Inode = 0;
  uint64_t Device = 0;
  std::string SHA256;
  bool operator==(const FileStamp&) const = default;
};
using FileStamps = std::map<std::string, FileStamp>;

// The stamp of what lstat/stat returned (without a hash).
FileStamp StampOf(const struct stat& st);

struct ManifestOptions {
  // Hashes to take over where the stamp still matches. With Record too, each stamp taken over
  // moves from here into Record; what stays behind changed or went away.
  FileStamps* Reuse = nullptr;
  FileStamps* Record = nullptr;  // filled with the stamp of every entry
  bool HashContents = true;      // false: only the walk; every SHA256 stays empty
};

// Walks `absFolder` depth-first without following symbolic links and returns the entries
// sorted by Path in byte order. Hidden paths (so .kiv too), "+" paths, ignored paths,
// non-regular files and names that are not valid UTF-8 are left out; problems below the folder
// skip one entry with a warning (none when `warn` is empty). Only an error reading the folder
// itself fails the build.
Result<std::vector<ManifestEntry>> BuildManifest(const std::string& absFolder,
                                                 const IgnoreMatcher* matcher = nullptr,
                                                 const WarnFunc& warn = {},
                                                 const ManifestOptions& options = {});

// The SHA-256 of one regular file, as the manifest computes it (links are not followed).
Result<std::string> HashFile(const std::string& absPath);

}  // namespace kiv::sync
