#include "repo/rebuild_index.h"

#include <unordered_map>
#include <unordered_set>

namespace kiv::repo {

Index RebuildIndex(const std::vector<sync::ManifestEntry>& manifest,
                   const std::vector<api::ServerFile>& serverFiles,
                   const std::function<bool(const std::string&)>& localExists) {
  std::unordered_map<std::string_view, const api::ServerFile*> server;
  for (const auto& f : serverFiles) server.emplace(f.Path, &f);
  Index index;
  for (const auto& e : manifest) {
    auto it = server.find(e.Path);
    if (it != server.end()) index[e.Path] = {it->second->SHA256, it->second->FileID};
  }
  for (const auto& f : serverFiles) {
    if (!index.contains(f.Path) && localExists(f.Path)) index[f.Path] = {f.SHA256, f.FileID};
  }
  return index;
}

void KeepUnsettledEntries(Index& next, const Index& previous,
                          const std::map<std::string, std::string>& localHashes,
                          const std::vector<api::ServerFile>& serverFiles,
                          const std::map<std::string, std::string>& transferred) {
  for (const auto& f : serverFiles) {
    auto local = localHashes.find(f.Path);
    if (local == localHashes.end() || local->second == f.SHA256) continue;
    auto sent = transferred.find(f.Path);
    if (sent != transferred.end() && sent->second == f.SHA256) continue;
    auto old = previous.find(f.Path);
    if (old == previous.end()) {
      next.erase(f.Path);
    } else {
      next[f.Path] = old->second;
    }
  }
}

void DropEntries(Index& index, const std::set<std::string>& paths) {
  for (const auto& p : paths) index.erase(p);
}

}  // namespace kiv::repo
