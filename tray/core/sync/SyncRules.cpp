/*
 * Small pure rules used around a sync run: building --only arguments from a selection, keeping a
 * selection in step with the current pending paths, filtering file-watch events, turning kiv's
 * exit code into a state and result, and spreading out remote checks.
 */
#include "sync/SyncRules.h"

#include <QFileInfo>
#include <algorithm>

#include "bridge/ExitStatus.h"

namespace kiv::tray {

QStringList onlyArguments(const QSet<QString>& selectedPaths, qsizetype pendingCount) {
  // No filter is sent when nothing is selected or when the selection has as many paths as are
  // pending; only the counts are compared.
  if (selectedPaths.isEmpty() || selectedPaths.size() == pendingCount) return {};
  QStringList paths(selectedPaths.begin(), selectedPaths.end());
  // QSet iteration order is unspecified, so sorting keeps the arguments stable between calls.
  std::sort(paths.begin(), paths.end());
  QStringList arguments;
  for (const QString& path : paths) arguments << QStringLiteral("--only") << path;
  return arguments;
}

QSet<QString> reconcileSelection(const QSet<QString>& selectedPaths, const QSet<QString>& current,
                                 const QSet<QString>& knownPaths) {
  // Selected paths that are no longer pending drop out, and newly seen paths join the selection;
  // for example, selected {a}, current {a,b,c} and known {a,b} give {a,c}.
  QSet<QString> kept = selectedPaths & current;
  return kept | (current - knownPaths);
}

bool isRelevantFileEvent(const QString& folderPath, const QString& path) {
  // The trailing slash stops "/repo2/x" from matching the folder "/repo".
  QString root = folderPath.endsWith(u'/') ? folderPath : folderPath + u'/';
  if (!path.startsWith(root)) return false;
  QString rest = path.mid(root.size());
  if (rest.isEmpty()) return false;
  for (const QString& component : rest.split(u'/')) {
    // Any hidden component rejects the path, such as ".git/index" or "a/.cache/b".
    if (component.startsWith(u'.')) return false;
  }
  QFileInfo info(path);
  // A path that no longer exists still counts, so deletions get through; an existing directory
  // does not.
  return !info.exists() || !info.isDir();
}

SyncRunEnd endOfSyncRun(qint32 exitCode, const std::optional<SyncResult>& result,
                        const std::optional<QString>& lastError) {
  switch (exitCode) {
    case kExitSuccess:
      // Only success marks the run as finished well; a missing result becomes all-zero counts.
      return {SyncState::idle(), result.value_or(SyncResult{}), true};
    case kExitNotSignedIn:
      return {SyncState::notAuthenticated(), std::nullopt, false};
    case kExitNetwork:
      return {SyncState::networkError(), SyncResult::failure(QStringLiteral("Network unavailable")),
              false};
    case kExitInterrupted:
      return {SyncState::idle(), SyncResult::failure(QStringLiteral("Sync interrupted")), false};
    default: {
      QString message = lastError.value_or(QStringLiteral("Sync failed"));
      return {SyncState::error(message), SyncResult::failure(message), false};
    }
  }
}

std::chrono::milliseconds remoteCheckDelay(std::chrono::milliseconds interval, double spread) {
  auto extra = std::chrono::duration_cast<std::chrono::milliseconds>(
      interval * std::clamp(spread, 0.0, 1.0) / 10);
  return interval + extra;
}

}  // namespace kiv::tray
