// What changed since the last sync: the folder against the index (local status) and the
// server against the index and the folder (remote status).
#pragma once

#include <string>
#include <vector>

#include "api/models.h"
#include "repo/repo.h"
#include "sync/ignore.h"
#include "sync/manifest.h"

namespace kiv::repo {

enum class ChangeType { Added, Modified, Deleted };             // "A", "M", "D"
enum class RemoteChangeType { Pull, RemoteDeleted, Conflict };  // "P", "RD", "C"

std::string_view ToString(ChangeType t);
std::string_view ToString(RemoteChangeType t);

struct Change {
  std::string Path;
  repo::ChangeType ChangeType;
  std::string SHA256;  // the current hash for "A" and "M"; empty for "D"
};

struct RemoteChange {
  std::string Path;
  RemoteChangeType ChangeType;
};

struct RemoteStatus {
  int64_t ToPull = 0;
  int64_t ToDelete = 0;
  int64_t Conflicts = 0;
  std::vector<RemoteChange> Changes;
};

// Builds the manifest of `folder` and compares it with the index.
Result<std::vector<Change>> ComputeStatus(const std::string& folder, const Index& index,
                                          const sync::IgnoreMatcher* matcher,
                                          const sync::WarnFunc& warn);
std::vector<Change> ComputeStatusFromManifest(const std::vector<sync::ManifestEntry>& manifest,
                                              const Index& index);
RemoteStatus ComputeRemoteStatus(const std::vector<sync::ManifestEntry>& manifest,
                                 const Index& index,
                                 const std::vector<api::ServerFile>& serverFiles);

}  // namespace kiv::repo
