/*
 * Plans a two-way sync from three views of each path: the local manifest, the index of the last
 * sync and the server's list. ComputeSyncPlan looks up server files by path, plans every manifest
 * path with planLocal and every server-only path with planServerOnly, then sorts each of the
 * plan's six lists by path. SyncPlan's methods narrow or rewrite that plan afterwards, and
 * PullConflictResolution turns conflicts into files to move aside and files to fetch. The text
 * tables map each enum to and from its names.
 */
#include "sync/bidirectional.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/enum_text.h"

namespace kiv::sync {

namespace {

constexpr EnumTexts<SyncActionType, 6> kActionTexts = {{
    {SyncActionType::Push, "push"},
    {SyncActionType::Pull, "pull"},
    {SyncActionType::DeleteServer, "delete-server"},
    {SyncActionType::DeleteLocal, "delete-local"},
    {SyncActionType::Conflict, "conflict"},
    {SyncActionType::UpdateIndex, "update-index"},
}};

constexpr EnumTexts<ConflictType, 4> kConflictTexts = {{
    {ConflictType::BothAdded, "both_added"},
    {ConflictType::BothModified, "both_modified"},
    {ConflictType::LocalModServerDel, "local_mod_server_del"},
    {ConflictType::LocalDelServerMod, "local_del_server_mod"},
}};

constexpr EnumTexts<ResolveStrategy, 3> kStrategyTexts = {{
    {ResolveStrategy::KeepMine, "keep-mine"},
    {ResolveStrategy::KeepTheirs, "keep-theirs"},
    {ResolveStrategy::KeepBoth, "keep-both"},
}};

SyncAction pushAction(const std::string& path, const std::string& hash, int64_t size) {
  return {.Path = path, .Action = SyncActionType::Push, .SHA256 = hash, .Size = size};
}

SyncAction pullAction(const std::string& path, const std::string& hash, const std::string& fileID) {
  return {.Path = path, .Action = SyncActionType::Pull, .SHA256 = hash, .FileID = fileID};
}

SyncAction conflict(const std::string& path, ConflictType type) {
  return {.Path = path, .Action = SyncActionType::Conflict, .ConflictType = type};
}

// The rows of the table where the file is in the local manifest.
void planLocal(SyncPlan& plan, const ManifestEntry& local, const SyncIndexEntry* idx,
               const api::ServerFile* server) {
  // The branches are tried in order, so each later case holds only when the earlier ones failed.
  const std::string& l = local.SHA256;
  const std::string& path = local.Path;
  // Neither the index nor the server knows the file: it is new locally and is pushed.
  if (idx == nullptr && server == nullptr) {
    plan.ToPush.push_back(pushAction(path, l, local.Size));
  } else if (server == nullptr) {
    if (l == idx->SHA256) {
      plan.ToDeleteLocal.push_back({.Path = path, .Action = SyncActionType::DeleteLocal});
    } else {
      SyncAction c = conflict(path, ConflictType::LocalModServerDel);
      c.LocalHash = l;
      c.Size = local.Size;
      plan.Conflicts.push_back(std::move(c));
    }
  } else if (idx != nullptr && l == idx->SHA256 && server->SHA256 == idx->SHA256) {
    // Local, index and server all agree.
    return;  // in step
  } else if (l == server->SHA256) {
    // Added alike or changed alike: only the index is behind.
    plan.ToUpdateIndex.push_back({.Path = path,
                                  .Action = SyncActionType::UpdateIndex,
                                  .SHA256 = l,
                                  .FileID = server->FileID});
  } else if (idx != nullptr && l == idx->SHA256) {
    // Only the server changed since the last sync.
    plan.ToPull.push_back(pullAction(path, server->SHA256, server->FileID));
  } else if (idx != nullptr && server->SHA256 == idx->SHA256) {
    // Only the local copy changed since the last sync.
    plan.ToPush.push_back(pushAction(path, l, local.Size));
  } else {
    // Both sides differ from the index, or there is no index and they differ from each other:
    // index "i", local "L", server "S2" gives BothModified. Both hashes, size and FileID are kept
    // so either side can be chosen later.
    SyncAction c =
        conflict(path, idx == nullptr ? ConflictType::BothAdded : ConflictType::BothModified);
    c.LocalHash = l;
    c.ServerHash = server->SHA256;
    c.Size = local.Size;
    c.FileID = server->FileID;
    plan.Conflicts.push_back(std::move(c));
  }
}

// The rows of the table where the server has the file and the folder does not.
void planServerOnly(SyncPlan& plan, const api::ServerFile& server, const SyncIndexEntry* idx) {
  if (idx == nullptr) {
    // Not in the index: new on the server.
    plan.ToPull.push_back(pullAction(server.Path, server.SHA256, server.FileID));
  } else if (server.SHA256 == idx->SHA256) {
    // Unchanged on the server since the last sync, so the missing local file was deleted and the
    // deletion is sent up.
    plan.ToDeleteServer.push_back({.Path = server.Path, .Action = SyncActionType::DeleteServer});
  } else {
    // No LocalHash: there is no local copy to keep.
    SyncAction c = conflict(server.Path, ConflictType::LocalDelServerMod);
    c.ServerHash = server.SHA256;
    c.FileID = server.FileID;
    plan.Conflicts.push_back(std::move(c));
  }
}

void sortByPath(std::vector<SyncAction>& list) {
  // Each path is planned once, so a list holds no equal paths; stable_sort would keep any in
  // planned order.
  std::stable_sort(list.begin(), list.end(),
                   [](const SyncAction& a, const SyncAction& b) { return a.Path < b.Path; });
}

void keepPaths(std::vector<SyncAction>& list, const std::set<std::string>& paths) {
  // An empty set empties the list.
  std::erase_if(list, [&paths](const SyncAction& a) { return !paths.contains(a.Path); });
}

}  // namespace

std::string_view ToString(SyncActionType t) { return TextOf(kActionTexts, t); }
std::optional<SyncActionType> SyncActionTypeFromString(std::string_view text) {
  return ValueOf(kActionTexts, text);
}

std::string_view ToString(ConflictType t) { return TextOf(kConflictTexts, t); }
std::optional<ConflictType> ConflictTypeFromString(std::string_view text) {
  return ValueOf(kConflictTexts, text);
}

std::string_view ToString(ResolveStrategy s) { return TextOf(kStrategyTexts, s); }
std::optional<ResolveStrategy> ResolveStrategyFromString(std::string_view text) {
  return ValueOf(kStrategyTexts, text);
}

std::vector<std::string> ResolveStrategyNames() {
  std::vector<std::string> names;
  // In table order: keep-mine, keep-theirs, keep-both.
  for (const auto& entry : kStrategyTexts) names.emplace_back(entry.second);
  return names;
}

// Only pushes, server deletions and conflicts are narrowed; pulls, local deletions and index
// updates stay whole.
void SyncPlan::FilterByPaths(const std::set<std::string>& paths) {
  keepPaths(ToPush, paths);
  keepPaths(ToDeleteServer, paths);
  keepPaths(Conflicts, paths);
}

void SyncPlan::ResolveConflicts(ResolveStrategy strategy) {
  // KeepMine pushes every conflict, even LocalDelServerMod ones whose LocalHash is empty. The
  // other strategies pull when a server copy exists, so a LocalModServerDel conflict, having no
  // server hash, leaves no action.
  for (const SyncAction& c : Conflicts) {
    if (strategy == ResolveStrategy::KeepMine) {
      // For a file deleted locally there is nothing to upload; the command skips it.
      ToPush.push_back(pushAction(c.Path, c.LocalHash, c.Size));
    } else if (!c.ServerHash.empty() && !c.FileID.empty()) {
      ToPull.push_back(pullAction(c.Path, c.ServerHash, c.FileID));
    }
  }
  // With the conflicts gone, IsEmpty may now hold.
  Conflicts.clear();
}

std::vector<std::string> SyncPlan::ConflictPaths() const {
  std::vector<std::string> out;
  out.reserve(Conflicts.size());
  // Sorted by path when the plan came from ComputeSyncPlan.
  for (const SyncAction& c : Conflicts) out.push_back(c.Path);
  return out;
}

bool SyncPlan::IsEmpty() const {
  return ToPush.empty() && ToPull.empty() && ToDeleteServer.empty() && ToDeleteLocal.empty() &&
         Conflicts.empty() && ToUpdateIndex.empty();
}

SyncPlan ComputeSyncPlan(const std::vector<ManifestEntry>& manifest,
                         const std::map<std::string, SyncIndexEntry>& index,
                         const std::vector<api::ServerFile>& serverFiles) {
  // The keys view the paths inside `serverFiles`; assignment lets a later listing of the same path
  // replace an earlier one.
  std::unordered_map<std::string_view, const api::ServerFile*> server;
  server.reserve(serverFiles.size());
  for (const api::ServerFile& f : serverFiles) server[f.Path] = &f;
  auto indexEntry = [&index](const std::string& path) -> const SyncIndexEntry* {
    auto it = index.find(path);
    return it == index.end() ? nullptr : &it->second;
  };

  SyncPlan plan;
  // Holds manifest paths first, so a repeated manifest path keeps its first entry and a server
  // file that is also local is skipped in the second loop, planLocal having covered it.
  std::unordered_set<std::string_view> seen;
  seen.reserve(manifest.size() + serverFiles.size());
  for (const ManifestEntry& local : manifest) {
    if (!seen.insert(local.Path).second) continue;
    auto it = server.find(local.Path);
    planLocal(plan, local, indexEntry(local.Path), it == server.end() ? nullptr : it->second);
  }
  for (const api::ServerFile& f : serverFiles) {
    // A path listed twice by the server is planned once, from its last listing.
    if (!seen.insert(f.Path).second) continue;
    // Looked up by path rather than taking `f`, so the last listing is the one planned.
    planServerOnly(plan, *server[f.Path], indexEntry(f.Path));
  }
  for (auto* list : {&plan.ToPush, &plan.ToPull, &plan.ToDeleteServer, &plan.ToDeleteLocal,
                     &plan.Conflicts, &plan.ToUpdateIndex}) {
    sortByPath(*list);
  }
  return plan;
}

PullResolution PullConflictResolution(const std::vector<SyncAction>& conflicts) {
  PullResolution out;
  for (const SyncAction& c : conflicts) {
    // A conflict with a local copy has it moved aside, and one with a server copy has it pulled:
    // BothModified gives both, LocalModServerDel only the move, LocalDelServerMod only the pull.
    if (!c.LocalHash.empty()) out.MoveAside.push_back(c.Path);
    if (!c.ServerHash.empty() && !c.FileID.empty()) {
      out.Pulls.push_back(pullAction(c.Path, c.ServerHash, c.FileID));
    }
  }
  return out;
}

}  // namespace kiv::sync
