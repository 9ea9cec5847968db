/*
 * Derives the index a run writes after its transfers. RebuildIndex builds the base from the
 * manifest and the server listing, and can move settled entries out of `previous`.
 * KeepUnsettledEntries and KeepOneSidedEntries then patch `next` from whatever `previous` still
 * holds, and DropEntries erases paths.
 */
#include "repo/rebuild_index.h"

#include <unordered_map>
#include <unordered_set>

namespace kiv::repo {

Index RebuildIndex(const std::vector<sync::ManifestEntry>& manifest,
                   const std::vector<api::ServerFile>& serverFiles,
                   const std::function<bool(const std::string&)>& localExists, Index* previous) {
  std::unordered_map<std::string_view, const api::ServerFile*> server;
  std::unordered_set<std::string_view> listedTwice;  // later steps may still ask for those
  for (const auto& f : serverFiles) {
    // emplace keeps the first listing of a path; a repeat only marks the path, so its previous
    // entry is never moved.
    if (!server.emplace(f.Path, &f).second) listedTwice.insert(f.Path);
  }
  Index index;
  for (const auto& e : manifest) {
    auto it = server.find(e.Path);
    if (it == server.end()) continue;
    const api::ServerFile& f = *it->second;
    // The `index.contains` test stops a repeated manifest path from extracting twice; such a path
    // falls through and is overwritten with the server's entry.
    if (previous != nullptr && e.SHA256 == f.SHA256 && !index.contains(e.Path) &&
        !listedTwice.contains(e.Path)) {
      auto old = previous->find(e.Path);
      if (old != previous->end() && old->second.SHA256 == f.SHA256 &&
          old->second.FileID == f.FileID) {
        // extract moves the node, key and value together without copying, and `previous` loses it.
        index.insert(previous->extract(old));
        continue;
      }
    }
    index[e.Path] = {f.SHA256, f.FileID};
  }
  for (const auto& f : serverFiles) {
    // localExists is asked only about server paths the manifest did not already cover.
    if (!index.contains(f.Path) && localExists(f.Path)) index[f.Path] = {f.SHA256, f.FileID};
  }
  return index;
}

void KeepUnsettledEntries(Index& next, const Index& previous, const LocalHashes& localHashes,
                          const std::vector<api::ServerFile>& serverFiles,
                          const Transfers& transferred) {
  std::unordered_map<std::string_view, const api::ServerFile*> server;
  for (const auto& f : serverFiles) {
    server.emplace(f.Path, &f);
    auto local = localHashes.find(f.Path);
    // Paths without a local hash, or whose local hash matches the server's, keep what RebuildIndex
    // gave them.
    if (local == localHashes.end() || local->second == f.SHA256) continue;
    if (transferred.contains(f.Path)) continue;
    auto old = previous.find(f.Path);
    if (old == previous.end()) {
      next.erase(f.Path);
    } else {
      next[f.Path] = old->second;
    }
  }
  for (const auto& [path, moved] : transferred) {
    auto srv = server.find(path);
    auto local = localHashes.find(path);
    bool localHas = local != localHashes.end();
    if (srv != server.end()) {
      const api::ServerFile& f = *srv->second;
      // Example: moved {moved,f1}, server {newer,g9}, local hash moved: neither test holds, so the
      // moved entry is kept.
      bool agree = f.SHA256 == moved.SHA256 || (localHas && local->second == f.SHA256);
      next[path] = agree ? IndexEntry{f.SHA256, f.FileID} : moved;
    } else if (localHas) {
      next[path] = moved;
    }
  }
}

void KeepOneSidedEntries(Index& next, const Index& previous, const LocalHashes& localHashes,
                         const std::vector<api::ServerFile>& serverFiles,
                         const std::set<std::string>& planned) {
  std::unordered_set<std::string_view> server;
  for (const auto& f : serverFiles) server.insert(f.Path);
  for (const auto& [path, entry] : previous) {
    if (next.contains(path) || planned.contains(path)) continue;
    // True only for a path on exactly one side; a path on both sides or on neither is left alone.
    if (localHashes.contains(path) != server.contains(path)) next[path] = entry;
  }
}

void DropEntries(Index& index, const std::set<std::string>& paths) {
  for (const auto& p : paths) index.erase(p);
}

}  // namespace kiv::repo
