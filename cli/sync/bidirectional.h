// The three-way sync plan: the local manifest, the index of the last sync and the server's
// manifest decide, path by path and by content hash alone, what to transfer, delete, record or
// report as a conflict.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"
#include "sync/manifest.h"

namespace kiv::sync {

// What both sides held for a path after the last transfer.
struct SyncIndexEntry {
  std::string SHA256;
  std::string FileID;
  bool operator==(const SyncIndexEntry&) const = default;
};

enum class SyncActionType { Push, Pull, DeleteServer, DeleteLocal, Conflict, UpdateIndex };

// "push", "pull", "delete-server", "delete-local", "conflict", "update-index".
std::string_view ToString(SyncActionType t);
std::optional<SyncActionType> SyncActionTypeFromString(std::string_view text);

enum class ConflictType { BothAdded, BothModified, LocalModServerDel, LocalDelServerMod };

// "both_added", "both_modified", "local_mod_server_del", "local_del_server_mod".
std::string_view ToString(ConflictType t);
std::optional<ConflictType> ConflictTypeFromString(std::string_view text);

enum class ResolveStrategy { KeepMine, KeepTheirs, KeepBoth };

// "keep-mine", "keep-theirs", "keep-both".
std::string_view ToString(ResolveStrategy s);
// The strategy for one of those exact texts; nothing for any other text.
std::optional<ResolveStrategy> ResolveStrategyFromString(std::string_view text);
// Every strategy's text, in the order above.
std::vector<std::string> ResolveStrategyNames();

// One planned action. Each action type fills only some fields; the rest stay empty or zero.
struct SyncAction {
  std::string Path;
  SyncActionType Action = SyncActionType::Push;
  std::optional<sync::ConflictType> ConflictType;  // set for conflicts only
  std::string SHA256;                              // the hash the file has after the action
  int64_t Size = 0;                                // local size, where a local file is involved
  std::string FileID;                              // where the server has the file
  std::string LocalHash;                           // conflicts only
  std::string ServerHash;                          // conflicts only

  friend bool operator==(const SyncAction&, const SyncAction&) = default;
};

struct SyncPlan {
  std::vector<SyncAction> ToPush;
  std::vector<SyncAction> ToPull;
  std::vector<SyncAction> ToDeleteServer;
  std::vector<SyncAction> ToDeleteLocal;
  std::vector<SyncAction> Conflicts;
  std::vector<SyncAction> ToUpdateIndex;

  // Narrows the outbound lists (ToPush, ToDeleteServer) and Conflicts to the exact paths given,
  // keeping their order. Downloads, local deletions and index updates are left alone.
  void FilterByPaths(const std::set<std::string>& paths);
  // Turns every conflict into a push (keep-mine) or a pull of the server's version
  // (keep-theirs, keep-both; nothing when the server no longer has the file), appended after
  // the list's existing actions in conflict order, then clears Conflicts.
  void ResolveConflicts(ResolveStrategy strategy);
  std::vector<std::string> ConflictPaths() const;
  bool HasConflicts() const { return !Conflicts.empty(); }
  bool IsEmpty() const;
};

// Builds the plan. Files missing from the manifest (ignored, hidden, unreadable...) count as
// absent locally; index entries on neither side produce nothing. Each list is sorted by path in
// byte order and each path appears in at most one list.
SyncPlan ComputeSyncPlan(const std::vector<ManifestEntry>& manifest,
                         const std::map<std::string, SyncIndexEntry>& index,
                         const std::vector<api::ServerFile>& serverFiles);

// How a pull settles conflicts without asking: local files to move aside first (every conflict
// with a local file), and downloads of the server versions (every conflict the server still
// holds).
struct PullResolution {
  std::vector<std::string> MoveAside;
  std::vector<SyncAction> Pulls;
};

PullResolution PullConflictResolution(const std::vector<SyncAction>& conflicts);

}  // namespace kiv::sync
