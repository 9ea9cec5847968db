/*
 * Runs one SyncEngine for each usable repo binding and merges their state for the tray. Engines
 * are rebuilt from the binding list on start, bind and removeBinding; bindings with no repo id or
 * no reachable folder are kept in the relink list instead. Folder access started through bookmarks
 * is recorded and stopped each time engines are dropped. Each engine's changed signal is forwarded
 * as the coordinator's, and refreshRepoNames updates names from kiv's repo list.
 */
#include "sync/SyncCoordinator.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <algorithm>

#include "common/MainThread.h"

namespace kiv::tray {

// Counts all remote work of one engine; e.g. 2 to pull, 1 to delete and 1 conflict give 4, and no
// status gives 0.
qint64 remoteTotal(const std::optional<RemoteStatusInfo>& status) {
  return status ? status->toPull + status->toDelete + status->conflicts : 0;
}

// Precedence is Syncing, then Error, then NetworkError, then NotAuthenticated; with one engine
// syncing and one failed the result is syncing. Any other kind, such as Pulling, counts as idle
// here.
SyncState aggregateStateOf(bool hasRepos, const QList<SyncState>& engineStates) {
  if (!hasRepos) return SyncState::noFolder();
  auto any = [&](SyncState::Kind kind) {
    return std::any_of(engineStates.begin(), engineStates.end(),
                       [kind](const SyncState& state) { return state.kind == kind; });
  };
  if (any(SyncState::Kind::Syncing)) return SyncState::syncing();
  if (any(SyncState::Kind::Error)) return SyncState::error(QStringLiteral("A repo failed to sync"));
  if (any(SyncState::Kind::NetworkError)) return SyncState::networkError();
  if (any(SyncState::Kind::NotAuthenticated)) return SyncState::notAuthenticated();
  return SyncState::idle();
}

SyncCoordinator::SyncCoordinator(BindingStore store, std::shared_ptr<RepoCLIRunning> repoCLI,
                                 Preferences preferences, std::optional<QString> serverURL,
                                 QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      repoCLI_(std::move(repoCLI)),
      preferences_(std::move(preferences)),
      serverURL_(std::move(serverURL)) {}

// Engines are dropped before folder access is released, the same order rebuildEngines uses.
SyncCoordinator::~SyncCoordinator() {
  dropEngines();
  releaseFolderAccess();
}

// --- derived values ------------------------------------------------------------------------------

SyncState SyncCoordinator::aggregateState() const {
  QList<SyncState> states;
  for (const SyncEngine* engine : engines_) states.append(engine->state());
  return aggregateStateOf(hasRepos(), states);
}

bool SyncCoordinator::isAnySyncing() const {
  return std::any_of(engines_.begin(), engines_.end(), [](const SyncEngine* engine) {
    return engine->state().kind == SyncState::Kind::Syncing;
  });
}

bool SyncCoordinator::isAnyOffline() const {
  return std::any_of(engines_.begin(), engines_.end(),
                     [](const SyncEngine* engine) { return engine->isOffline(); });
}

qint64 SyncCoordinator::totalPendingChanges() const {
  qint64 total = 0;
  for (const SyncEngine* engine : engines_) total += engine->pendingChanges().size();
  return total;
}

qint64 SyncCoordinator::totalRemoteChanges() const {
  qint64 total = 0;
  for (const SyncEngine* engine : engines_) total += remoteTotal(engine->remoteStatus());
  return total;
}

// The first engine in list order with progress wins; the others are not looked at.
std::optional<SyncProgress> SyncCoordinator::activeProgress() const {
  for (const SyncEngine* engine : engines_) {
    if (engine->syncProgress()) return engine->syncProgress();
  }
  return std::nullopt;
}

void SyncCoordinator::setRemoteCheckInterval(std::chrono::milliseconds interval) {
  // Takes effect only for engines made afterwards, since makeEngine applies it on creation.
  remoteCheckInterval_ = interval;
}

void SyncCoordinator::checkRemoteNow() {
  for (SyncEngine* engine : engines_) engine->checkRemote();
}

void SyncCoordinator::setNetworkOnline(bool online) {
  // Only an offline-to-online change triggers a check, so repeated online calls do not.
  const bool cameBack = online && !networkOnline_;
  networkOnline_ = online;
  if (cameBack) checkRemoteNow();
}

void SyncCoordinator::setOnAnySyncComplete(SyncCompleteCallback callback) {
  onAnySyncComplete_ = std::move(callback);
}

// --- lifecycle -----------------------------------------------------------------------------------

void SyncCoordinator::start() {
  std::optional<QString> legacyPath;
  if (std::optional<QUrl> url = preferences_.legacyFolderURL()) legacyPath = url->toLocalFile();
  // Read after legacyFolderURL, which may have refreshed the bytes.
  std::optional<QByteArray> legacyBookmark = preferences_.legacyBookmark();
  // migrateIfNeeded returns the binding list the engines are built from.
  rebuildEngines(store_.migrateIfNeeded(legacyPath, legacyBookmark));
  refreshRepoNames();
}

void SyncCoordinator::stopAll() {
  dropEngines();
  releaseFolderAccess();
  // The relink signal fires only when the list held something before being cleared.
  bool hadRelink = !needsRelink_.isEmpty();
  needsRelink_.clear();
  emit enginesChanged();
  if (hadRelink) emit needsRelinkChanged();
  emit changed();
}

void SyncCoordinator::resumeAfterSignIn() {
  // Restarting rebuilds every engine, so it happens only when some engine was turned away for
  // sign-in; with no engines it does nothing.
  bool turnedAway = std::any_of(engines_.begin(), engines_.end(), [](const SyncEngine* engine) {
    return engine->state().kind == SyncState::Kind::NotAuthenticated;
  });
  if (turnedAway) start();
}

void SyncCoordinator::rebuildEngines(const QList<RepoBinding>& bindings) {
  dropEngines();
  releaseFolderAccess();
  QList<RepoBinding> relink;
  for (const RepoBinding& binding : bindings) {
    // Such bindings get no engine and go straight to the relink list.
    if (binding.needsRelink || binding.repoId.isEmpty()) {
      relink.append(binding);
      continue;
    }
    std::optional<QString> folder = resolveFolder(binding);
    if (!folder) {
      // The mark is set only on the copy in the relink list; the store is not written here.
      RepoBinding marked = binding;
      marked.needsRelink = true;
      relink.append(marked);
      continue;
    }
    engines_.append(makeEngine(binding, *folder));
  }
  // The relink list is replaced, and all three signals fire even when nothing changed.
  needsRelink_ = relink;
  emit enginesChanged();
  emit needsRelinkChanged();
  emit changed();
}

SyncEngine* SyncCoordinator::makeEngine(const RepoBinding& binding, const QString& folderPath) {
  auto* engine = new SyncEngine(binding, folderPath, serverURL_, this);
  // The guard keeps a late sync result from calling into a destroyed coordinator.
  QPointer<SyncCoordinator> self(this);
  engine->setOnManualSyncComplete([self](const SyncResult& result) {
    if (self && self->onAnySyncComplete_) self->onAnySyncComplete_(result);
  });
  connect(engine, &SyncEngine::changed, this, &SyncCoordinator::changed);
  // The interval is applied before watching starts.
  engine->setRemoteCheckInterval(remoteCheckInterval_);
  engine->startWatching();
  return engine;
}

std::optional<QString> SyncCoordinator::resolveFolder(const RepoBinding& binding) {
  const std::shared_ptr<const Bookmarks>& bookmarks = preferences_.bookmarks();
  if (binding.bookmark) {
    if (std::optional<ResolvedBookmark> resolved = bookmarks->resolve(*binding.bookmark)) {
      if (bookmarks->startAccess(resolved->path)) {
        // A path is recorded only once its access started, so releaseFolderAccess stops exactly
        // those.
        securityScopedPaths_.append(resolved->path);
        return resolved->path;
      }
    }
  }
  // Without a usable bookmark, the stored path is used if it still exists.
  if (QFileInfo::exists(binding.folderPath)) return binding.folderPath;
  return std::nullopt;
}

void SyncCoordinator::dropEngines() {
  // A dropped engine's running sync goes on, but nothing of it is shown any more.
  for (SyncEngine* engine : engines_) {
    engine->stopWatching();
    // Cuts the forwarding of the engine's changed signal to this coordinator.
    engine->disconnect(this);
    engine->setOnManualSyncComplete(nullptr);
    engine->deleteLater();  // views may still hold it until the next turn of the event loop
  }
  engines_.clear();
}

void SyncCoordinator::releaseFolderAccess() {
  for (const QString& path : securityScopedPaths_) preferences_.bookmarks()->stopAccess(path);
  securityScopedPaths_.clear();
}

QFuture<void> SyncCoordinator::refreshAll() {
  QList<QFuture<void>> refreshes;
  for (SyncEngine* engine : engines_) refreshes.append(engine->refreshStatus());
  // With no engines there is nothing to wait on, so a ready future is returned.
  if (refreshes.isEmpty()) return QtFuture::makeReadyFuture();
  return QtFuture::whenAll(refreshes.begin(), refreshes.end())
      .then([](const QList<QFuture<void>>&) {});
}

// --- bindings ------------------------------------------------------------------------------------

void SyncCoordinator::bind(const RepoInfo& repo, const QString& folderPath,
                           const std::optional<QByteArray>& bookmark) {
  QList<RepoBinding> bindings = store_.load();
  // A repo lives in one folder, and a folder holds one repo.
  bindings.removeIf([&](const RepoBinding& binding) {
    // Binding a folder that holds another repo replaces that binding, as does binding the same
    // repo to a new folder.
    return binding.repoId == repo.id || binding.folderPath == folderPath;
  });
  bindings.append(RepoBinding{
      .repoId = repo.id,
      .slug = repo.slug,
      .displayName = repo.name,
      .folderPath = folderPath,
      .bookmark = bookmark,
      .needsRelink = false,
  });
  // Saved before the rebuild, so the engines reflect what is stored.
  store_.save(bindings);
  rebuildEngines(bindings);
}

void SyncCoordinator::removeBinding(const QString& bindingId) {
  QList<RepoBinding> bindings = store_.load();
  // An unknown id removes nothing, but the list is still saved and engines rebuilt.
  bindings.removeIf([&](const RepoBinding& binding) { return binding.id() == bindingId; });
  store_.save(bindings);
  rebuildEngines(bindings);
}

QFuture<void> SyncCoordinator::refreshRepoNames() {
  // Passing this as receiver skips the update if the coordinator is gone when the list arrives.
  return continueOnMain(repoCLI_->listRepos(), this,
                        [this](const std::optional<QList<RepoInfo>>& repos) {
                          // An absent list, from any failure, leaves all names as they were.
                          if (!repos) return;
                          QHash<QString, RepoInfo> byId;
                          for (const RepoInfo& repo : *repos) byId.insert(repo.id, repo);
                          for (SyncEngine* engine : engines_) {
                            auto it = byId.constFind(engine->repoId());
                            if (it != byId.cend()) engine->setDisplayName(it->name);
                          }
                          QList<RepoBinding> bindings = store_.load();
                          for (RepoBinding& binding : bindings) {
                            auto it = byId.constFind(binding.repoId);
                            if (it == byId.cend()) continue;
                            // The store also takes the slug, which the running engines are not
                            // given.
                            binding.displayName = it->name;
                            binding.slug = it->slug;
                          }
                          // The list is saved even when no binding matched.
                          store_.save(bindings);
                        });
}

}  // namespace kiv::tray
