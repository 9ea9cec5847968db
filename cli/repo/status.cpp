/*
 * Compares the folder with the index to list local changes, and the server's list with the index
 * and the folder to list remote ones. ComputeStatus scans through ScanWithStamps, so stored hashes
 * are reused and this scan's are saved, then hands the manifest to ComputeStatusFromManifest.
 * ComputeRemoteStatus takes a manifest already built. Both results come back sorted by path, and
 * ToString gives the short codes from the two tables.
 */
#include "repo/status.h"

#include <algorithm>
#include <unordered_map>

#include "base/enum_text.h"
#include "repo/stamps.h"

namespace kiv::repo {

namespace {

constexpr EnumTexts<ChangeType, 3> kChangeTexts = {{
    {ChangeType::Added, "A"},
    {ChangeType::Modified, "M"},
    {ChangeType::Deleted, "D"},
}};

constexpr EnumTexts<RemoteChangeType, 3> kRemoteChangeTexts = {{
    {RemoteChangeType::Pull, "P"},
    {RemoteChangeType::RemoteDeleted, "RD"},
    {RemoteChangeType::Conflict, "C"},
}};

// The keys view the Path strings inside `manifest` and the values point into it, so the map must
// not outlive the vector; with a repeated path, emplace keeps the first entry.
std::unordered_map<std::string_view, const sync::ManifestEntry*> byPath(
    const std::vector<sync::ManifestEntry>& manifest) {
  std::unordered_map<std::string_view, const sync::ManifestEntry*> m;
  for (const auto& e : manifest) m.emplace(e.Path, &e);
  return m;
}

template <class T>
void sortByPath(std::vector<T>& v) {
  // Byte-wise string order, so "Z.txt" sorts before "a.txt".
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.Path < b.Path; });
}

}  // namespace

std::string_view ToString(ChangeType t) { return TextOf(kChangeTexts, t); }
std::string_view ToString(RemoteChangeType t) { return TextOf(kRemoteChangeTexts, t); }

Result<std::vector<Change>> ComputeStatus(const std::string& folder, const Index& index,
                                          const sync::IgnoreMatcher* matcher,
                                          const sync::WarnFunc& warn) {
  // A failed scan gives its error and no partial status.
  auto manifest = ScanWithStamps(folder, matcher, warn);
  if (!manifest) return Fail(manifest.error());
  return ComputeStatusFromManifest(*manifest, index);
}

std::vector<Change> ComputeStatusFromManifest(const std::vector<sync::ManifestEntry>& manifest,
                                              const Index& index) {
  std::vector<Change> changes;
  // An entry missing from the index is Added; one whose hash differs is Modified; an equal hash
  // gives nothing.
  for (const auto& e : manifest) {
    auto it = index.find(e.Path);
    if (it == index.end()) {
      changes.push_back({e.Path, ChangeType::Added, e.SHA256});
    } else if (it->second.SHA256 != e.SHA256) {
      changes.push_back({e.Path, ChangeType::Modified, e.SHA256});
    }
  }
  // Index paths absent from the folder are Deleted with an empty hash. With index {same, mod,
  // gone} and folder {z-new, mod, same, a-new}, the sorted result is A a-new, D gone, M mod, A
  // z-new.
  auto local = byPath(manifest);
  for (const auto& [path, entry] : index) {
    if (!local.contains(path)) changes.push_back({path, ChangeType::Deleted, ""});
  }
  sortByPath(changes);
  return changes;
}

RemoteStatus ComputeRemoteStatus(const std::vector<sync::ManifestEntry>& manifest,
                                 const Index& index,
                                 const std::vector<api::ServerFile>& serverFiles) {
  auto local = byPath(manifest);
  // Changed locally since the last sync: present and different from the index.
  auto changedLocally = [&](const std::string& path, const IndexEntry& idx) {
    auto it = local.find(path);
    return it != local.end() && it->second->SHA256 != idx.SHA256;
  };
  RemoteStatus st;
  // Only membership is used; the keys view the paths inside `serverFiles`.
  std::unordered_map<std::string_view, bool> onServer;
  for (const auto& f : serverFiles) {
    onServer.emplace(f.Path, true);
    // A server file missing from the index is a Pull even when the local copy is identical. A
    // server hash that differs from the index gives a Conflict if the local copy changed too, else
    // a Pull; an equal hash gives nothing.
    auto it = index.find(f.Path);
    if (it == index.end()) {
      st.Changes.push_back({f.Path, RemoteChangeType::Pull});
    } else if (it->second.SHA256 != f.SHA256) {
      st.Changes.push_back({f.Path, changedLocally(f.Path, it->second) ? RemoteChangeType::Conflict
                                                                       : RemoteChangeType::Pull});
    }
  }
  // Index paths the server no longer lists: a Conflict when modified locally, else RemoteDeleted,
  // which includes a file deleted on both sides.
  for (const auto& [path, entry] : index) {
    if (onServer.contains(path)) continue;
    st.Changes.push_back({path, changedLocally(path, entry) ? RemoteChangeType::Conflict
                                                            : RemoteChangeType::RemoteDeleted});
  }
  // Each change falls in exactly one counter.
  for (const auto& c : st.Changes) {
    if (c.ChangeType == RemoteChangeType::Pull) ++st.ToPull;
    if (c.ChangeType == RemoteChangeType::RemoteDeleted) ++st.ToDelete;
    if (c.ChangeType == RemoteChangeType::Conflict) ++st.Conflicts;
  }
  sortByPath(st.Changes);
  return st;
}

}  // namespace kiv::repo
