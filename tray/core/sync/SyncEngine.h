// Drives one bound repo: keeps its pending changes and remote status fresh by running kiv's
// `status` when the folder changes, runs `sync` when asked, and offers the dry run and the
// single-file discard the popover's dialogs need. Everything observable lives on the main
// thread; kiv runs happen off it and their results come back to it.
#pragma once

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "bindings/RepoBinding.h"
#include "sync/Debouncer.h"
#include "sync/FileWatcher.h"
#include "sync/SyncModels.h"

namespace kiv::tray {

// --- the engine's rules, as pure functions ------------------------------------------------------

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

// --- the engine ----------------------------------------------------------------------------------

class SyncEngine : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(QString repoId READ repoId CONSTANT)
  Q_PROPERTY(QString slug READ slug CONSTANT)
  Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)
  // SyncState as its text ("idle", "syncing", ..., "error") and the error's message.
  Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)
  Q_PROPERTY(QString stateMessage READ stateMessage NOTIFY stateChanged)
  Q_PROPERTY(QDateTime lastSyncTime READ lastSyncTime NOTIFY lastSyncTimeChanged)
  Q_PROPERTY(QVariant lastSyncResult READ lastSyncResultVariant NOTIFY lastSyncResultChanged)
  Q_PROPERTY(QVariantList lastFileChanges READ lastFileChangesVariant NOTIFY lastSyncResultChanged)
  Q_PROPERTY(QVariantList pendingChanges READ pendingChangesVariant NOTIFY pendingChangesChanged)
  Q_PROPERTY(QUrl folderURL READ folderURL CONSTANT)  // empty when there is no folder
  Q_PROPERTY(bool hasFolder READ hasFolder CONSTANT)
  Q_PROPERTY(QVariant syncProgress READ syncProgressVariant NOTIFY syncProgressChanged)
  // Path -> "waiting" | "transferring" | "done"; a path without an entry has no status.
  Q_PROPERTY(QVariantMap fileStatuses READ fileStatusesVariant NOTIFY fileStatusesChanged)
  Q_PROPERTY(QVariantList lastConflicts READ lastConflictsVariant NOTIFY lastConflictsChanged)
  Q_PROPERTY(QVariant remoteStatus READ remoteStatusVariant NOTIFY remoteStatusChanged)
  Q_PROPERTY(QStringList selectedPaths READ selectedPathList NOTIFY selectedPathsChanged)
  Q_PROPERTY(bool allSelected READ allSelected NOTIFY selectedPathsChanged)

 public:
  using ManualSyncCallback = std::function<void(const SyncResult&)>;

  // `folderPath` is the folder resolved for the binding (none when it could not be); every kiv
  // run names `serverURL`.
  SyncEngine(const RepoBinding& binding, std::optional<QString> folderPath,
             std::optional<QString> serverURL, QObject* parent = nullptr);
  ~SyncEngine() override;

  const QString& id() const { return id_; }
  const QString& repoId() const { return repoId_; }
  const QString& slug() const { return slug_; }
  const QString& displayName() const { return displayName_; }
  void setDisplayName(const QString& name);
  const SyncState& state() const { return state_; }
  const QDateTime& lastSyncTime() const { return lastSyncTime_; }
  const std::optional<SyncResult>& lastSyncResult() const { return lastSyncResult_; }
  const QList<SyncFileChange>& lastFileChanges() const { return lastFileChanges_; }
  const QList<PendingChange>& pendingChanges() const { return pendingChanges_; }
  const std::optional<QString>& folderPath() const { return folderPath_; }
  const std::optional<SyncProgress>& syncProgress() const { return syncProgress_; }
  const QHash<QString, FileTransferStatus>& fileStatuses() const { return fileStatuses_; }
  const QList<ConflictRename>& lastConflicts() const { return lastConflicts_; }
  const std::optional<RemoteStatusInfo>& remoteStatus() const { return remoteStatus_; }
  const QSet<QString>& selectedPaths() const { return selectedPaths_; }
  bool allSelected() const;
  // True from an accepted syncNow until the run (and the refresh after a successful one) ended.
  bool isSyncing() const { return isSyncing_; }
  bool isWatching() const;

  // Called after every sync the user started by hand that records a result.
  void setOnManualSyncComplete(ManualSyncCallback callback);

  // Full status (local and remote) and local status; the futures finish when the engine's
  // state has been updated (or the engine is gone).
  Q_INVOKABLE QFuture<void> refreshStatus();
  Q_INVOKABLE QFuture<void> refreshLocalStatus();
  // What a sync would do now; nothing when there is no folder or the dry run fails.
  QFuture<std::optional<SyncPreview>> preview();
  // The watcher's batches: a relevant change schedules one local refresh, debounced.
  void handleFileEvents(const QStringList& paths);

  Q_INVOKABLE void startWatching();
  // The coordinator stops the watcher before it drops the engine.
  Q_INVOKABLE void stopWatching();
  // Starts a sync run unless one is running (then the request is dropped). `allowMassDelete`
  // lets the run delete most of the folder's files locally; only the user's answer to the
  // delete confirmation sets it.
  Q_INVOKABLE void syncNow(bool manual, bool allowMassDelete = false);
  Q_INVOKABLE void toggleSelectAll();
  Q_INVOKABLE void setSelected(const QString& path, bool selected);
  // Reverts the pending change at `path` through kiv.
  Q_INVOKABLE void discard(const QString& path);

 signals:
  void displayNameChanged();
  void stateChanged();
  void lastSyncTimeChanged();
  void lastSyncResultChanged();
  void pendingChangesChanged();
  void syncProgressChanged();
  void fileStatusesChanged();
  void lastConflictsChanged();
  void remoteStatusChanged();
  void selectedPathsChanged();
  // Any of the above.
  void changed();

 private:
  struct SyncRun;

  QString stateText() const;
  QString stateMessage() const { return state_.message; }
  QVariant lastSyncResultVariant() const;
  QVariantList lastFileChangesVariant() const;
  QVariantList pendingChangesVariant() const;
  QUrl folderURL() const;
  bool hasFolder() const { return folderPath_.has_value(); }
  QVariant syncProgressVariant() const;
  QVariantMap fileStatusesVariant() const;
  QVariantList lastConflictsVariant() const;
  QVariant remoteStatusVariant() const;
  QStringList selectedPathList() const;

  void setState(const SyncState& state);
  void setPendingChanges(QList<PendingChange> changes);
  void setRemoteStatus(std::optional<RemoteStatusInfo> status);
  void setSyncProgress(std::optional<SyncProgress> progress);
  void setFileStatuses(QHash<QString, FileTransferStatus> statuses);
  void setSelectedPaths(QSet<QString> paths);
  // After a status refresh: see reconcileSelection.
  void reconcileSelected();

  void startSyncRun();
  void handleSyncLine(const QString& line);
  void handleTransferEvent(const QJsonObject& event, SyncProgress::Phase phase);
  void handleBytesEvent(const QJsonObject& event);
  void handleCompleteEvent(const QJsonObject& event);
  void finishSyncRun(qint32 exitCode);
  void reportDiscardFailure(const QString& path, const std::optional<QString>& launchError,
                            qint32 exitCode);

  QString id_;
  QString repoId_;
  QString slug_;
  QString displayName_;
  std::optional<QString> folderPath_;
  std::optional<QString> serverURL_;

  SyncState state_;
  QDateTime lastSyncTime_;
  std::optional<SyncResult> lastSyncResult_;
  QList<SyncFileChange> lastFileChanges_;
  QList<PendingChange> pendingChanges_;
  std::optional<SyncProgress> syncProgress_;
  QHash<QString, FileTransferStatus> fileStatuses_;
  QList<ConflictRename> lastConflicts_;
  std::optional<RemoteStatusInfo> remoteStatus_;
  QSet<QString> selectedPaths_;
  QSet<QString> knownPaths_;

  ManualSyncCallback onManualSyncComplete_;
  std::unique_ptr<FileWatcher> fileWatcher_;
  Debouncer statusDebouncer_;
  // Only read and written on the main thread, which is where every sync request arrives.
  bool isSyncing_ = false;
  bool isManualSync_ = false;
  bool allowMassDelete_ = false;  // the user confirmed the local deletions of this run
  std::unique_ptr<SyncRun> run_;
};

}  // namespace kiv::tray
