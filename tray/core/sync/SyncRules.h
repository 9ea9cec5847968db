// The sync engine's rules, as pure functions: which paths a run names, how the selection follows
// the pending list, which file events matter, and how a run ends.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "sync/SyncModels.h"

namespace kiv::tray {

// "--only" and a path for each selected path, in ascending order; nothing when none or all of the
// pending changes are selected (the whole folder syncs then).
QStringList onlyArguments(const QSet<QString>& selectedPaths, qsizetype pendingCount);

// After a status refresh: selected paths that are still pending stay selected, and paths pending
// for the first time (not in `knownPaths`) are selected.
QSet<QString> reconcileSelection(const QSet<QString>& selectedPaths, const QSet<QString>& current,
                                 const QSet<QString>& knownPaths);

// Whether a changed path inside `folderPath` may change the pending list: not the folder itself,
// nothing hidden (no component starting with "."), and not an existing directory.
bool isRelevantFileEvent(const QString& folderPath, const QString& path);

// How a sync run ends, by kiv's exit status: the state to take and the result to record (none for
// a CLI that is not signed in). `result` and `lastError` are what the run's events gave.
struct SyncRunEnd {
  SyncState state;
  std::optional<SyncResult> recorded;
  bool succeeded = false;
  bool operator==(const SyncRunEnd&) const = default;
};
SyncRunEnd endOfSyncRun(qint32 exitCode, const std::optional<SyncResult>& result,
                        const std::optional<QString>& lastError);

// The wait before the next background check of the server: `interval` plus up to a tenth more,
// `spread` (0 to 1) choosing how much, so engines started together do not ask all at once.
std::chrono::milliseconds remoteCheckDelay(std::chrono::milliseconds interval, double spread);

}  // namespace kiv::tray
