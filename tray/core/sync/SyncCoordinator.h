// Owns every repo's engine: turns the stored bindings into running engines, sets aside those that
// must be re-linked, adds and removes bindings, refreshes repo names, and condenses all repos
// into the few values the status icon and the popover header show.
#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "bindings/BindingStore.h"
#include "bindings/Preferences.h"
#include "bindings/RepoBinding.h"
#include "bridge/RepoCLI.h"
#include "sync/SyncEngine.h"
#include "sync/SyncModels.h"

namespace kiv::tray {

// --- derived values, as pure functions -----------------------------------------------------------

// toPull + toDelete + conflicts; 0 without a remote status.
qint64 remoteTotal(const std::optional<RemoteStatusInfo>& status);

// No repos: noFolder; else any syncing, any error ("A repo failed to sync"), any networkError,
// any notAuthenticated, in that order; else idle.
SyncState aggregateStateOf(bool hasRepos, const QList<SyncState>& engineStates);

// --- the coordinator -----------------------------------------------------------------------------

class SyncCoordinator : public QObject {
  Q_OBJECT

 public:
  using SyncCompleteCallback = std::function<void(const SyncResult&)>;

  // Engines name `serverURL` in every kiv run.
  SyncCoordinator(BindingStore store, std::shared_ptr<RepoCLIRunning> repoCLI,
                  Preferences preferences, std::optional<QString> serverURL,
                  QObject* parent = nullptr);
  ~SyncCoordinator() override;

  const QList<SyncEngine*>& engines() const { return engines_; }
  const QList<RepoBinding>& needsRelink() const { return needsRelink_; }
  const std::shared_ptr<RepoCLIRunning>& repoCLI() const { return repoCLI_; }

  SyncState aggregateState() const;
  bool hasRepos() const { return !engines_.isEmpty() || !needsRelink_.isEmpty(); }
  bool isAnySyncing() const;
  // Some engine's last check found the server unreachable.
  bool isAnyOffline() const;
  qint64 totalPendingChanges() const;
  qint64 totalRemoteChanges() const;
  std::optional<SyncProgress> activeProgress() const;

  // How often engines built from now on check the server in the background.
  void setRemoteCheckInterval(std::chrono::milliseconds interval);
  // Every engine's background check, at once.
  void checkRemoteNow();
  // The machine's network as its reachability backend reports it: when it comes back online,
  // every engine checks its server at once instead of at its next background check (an engine
  // that is syncing leaves it to its run's own refresh).
  void setNetworkOnline(bool online);

  // Called after every manual sync that records a result, with that result.
  void setOnAnySyncComplete(SyncCompleteCallback callback);

  // Migrates and loads the bindings, builds the engines and refreshes repo names in the
  // background.
  void start();
  // Stops every watcher, releases folder access and drops all engines and re-link entries.
  void stopAll();
  // After kiv confirmed a sign-in: when kiv had turned any engine away (notAuthenticated), all
  // start afresh as at sign-in, since that state only clears with the next sync; else nothing.
  void resumeAfterSignIn();
  // Replaces all engines with ones built from `bindings`.
  void rebuildEngines(const QList<RepoBinding>& bindings);
  // Every engine's full status refresh, concurrently; finishes when all have.
  QFuture<void> refreshAll();
  // Records a binding of `repo` to `folderPath` (replacing any binding of that repo or that
  // folder) and rebuilds.
  void bind(const RepoInfo& repo, const QString& folderPath,
            const std::optional<QByteArray>& bookmark);
  // Drops the binding with that identity (an engine's id, or a re-link entry's id) and rebuilds.
  void removeBinding(const QString& bindingId);
  // Renames engines and stored bindings after the server's repo list; a failed list changes
  // nothing.
  QFuture<void> refreshRepoNames();

 signals:
  void enginesChanged();
  void needsRelinkChanged();
  // Any change of the coordinator's lists or of any engine.
  void changed();

 private:
  std::optional<QString> resolveFolder(const RepoBinding& binding);
  SyncEngine* makeEngine(const RepoBinding& binding, const QString& folderPath);
  void dropEngines();
  void releaseFolderAccess();

  BindingStore store_;
  std::shared_ptr<RepoCLIRunning> repoCLI_;
  Preferences preferences_;
  std::optional<QString> serverURL_;
  QList<SyncEngine*> engines_;
  QList<RepoBinding> needsRelink_;
  QStringList securityScopedPaths_;
  SyncCompleteCallback onAnySyncComplete_;
  std::chrono::milliseconds remoteCheckInterval_ = SyncEngine::kRemoteCheckInterval;
  bool networkOnline_ = true;
};

}  // namespace kiv::tray
