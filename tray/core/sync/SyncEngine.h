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
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "bindings/RepoBinding.h"
#include "sync/Debouncer.h"
#include "sync/FileWatcher.h"
#include "sync/SyncModels.h"
#include "sync/SyncRules.h"

namespace kiv::tray {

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
  // kiv could not reach the server on the last check; cleared by the next answer. Kept apart
  // from `state`, which only sync runs change.
  Q_PROPERTY(bool offline READ isOffline NOTIFY offlineChanged)
  // The watcher lost track of changes (see handleWatcherOverflow).
  Q_PROPERTY(bool changesMayBeLate READ changesMayBeLate NOTIFY changesMayBeLateChanged)

 public:
  using ManualSyncCallback = std::function<void(const SyncResult&)>;

  // How often a watching engine checks the server on its own (plus a small random spread).
  static constexpr std::chrono::milliseconds kRemoteCheckInterval{std::chrono::minutes(5)};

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
  bool isOffline() const { return isOffline_; }
  bool changesMayBeLate() const { return changesMayBeLate_; }
  // The running watcher, if any.
  FileWatcher* fileWatcher() const { return fileWatcher_.get(); }

  // Takes effect from the next scheduled check.
  void setRemoteCheckInterval(std::chrono::milliseconds interval);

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
  // The watcher lost events or could not watch the whole tree: the folder is rescanned (one
  // local refresh, debounced with the file events) and `changesMayBeLate` stays set until a
  // later refresh or sync succeeds with the whole tree watched.
  void handleWatcherOverflow();
  // The background check: a full refresh, unless a sync runs, a full refresh is under way, or kiv
  // turned the sign-in away. Also called when the network comes back.
  void checkRemote();

  // Starts the watcher and the background checks, and refreshes.
  Q_INVOKABLE void startWatching();
  // Stops both; the coordinator calls it before it drops the engine.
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
  void offlineChanged();
  void changesMayBeLateChanged();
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
  void setOffline(bool offline);
  void setChangesMayBeLate(bool late);
  // After any successful refresh or sync: see handleWatcherOverflow.
  void noteSuccess();
  void refreshAfterChanges();
  void scheduleRemoteCheck();
  // After a status refresh: see reconcileSelection.
  void reconcileSelected();

  void startSyncRun();
  void handleSyncLine(const QString& line);
  void handleTransferEvent(const QJsonObject& event, SyncProgress::Phase phase);
  void handleBytesEvent(const QJsonObject& event);
  void handleCompleteEvent(const QJsonObject& event);
  void finishSyncRun(qint32 exitCode);
  void reportDiscardFailure(const QString& path, const std::optional<QString>& reason,
                            std::optional<qint32> exitCode);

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
  QTimer remoteCheckTimer_;
  std::chrono::milliseconds remoteCheckInterval_ = kRemoteCheckInterval;
  int fullRefreshesRunning_ = 0;
  bool isOffline_ = false;
  bool changesMayBeLate_ = false;
  bool rescanDue_ = false;  // the next debounced refresh is a rescan
  int rescansRunning_ = 0;
  // Only read and written on the main thread, which is where every sync request arrives.
  bool isSyncing_ = false;
  bool isManualSync_ = false;
  bool allowMassDelete_ = false;  // the user confirmed the local deletions of this run
  std::unique_ptr<SyncRun> run_;
};

}  // namespace kiv::tray
