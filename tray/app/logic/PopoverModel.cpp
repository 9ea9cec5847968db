/*
 * Exposes the auth manager and the sync coordinator to the views as two view models. PopoverModel
 * gives the popover's header, engine list and re-link rows. It relays the sources' signals as its
 * own notify signals and recomputes every value on each read. StatusIconModel picks the tray
 * symbol: signed out, the aggregate state, or animation frames stepped by a timer while the
 * coordinator reports active progress. Both hold their sources through QPointer, so each getter
 * checks for null and falls back to an empty or false value once a source is gone.
 */
#include "app/logic/PopoverModel.h"

#include "sync/ModelVariants.h"

namespace kiv::tray {

// Each call takes a fresh snapshot; the status text, colour and sign-in offer are all derived from
// it on every read, nothing cached.
HeaderFacts headerFacts(const SyncCoordinator& coordinator) {
  return {
      .isAnySyncing = coordinator.isAnySyncing(),
      .aggregateState = coordinator.aggregateState(),
      .totalRemoteChanges = coordinator.totalRemoteChanges(),
      .totalPendingChanges = coordinator.totalPendingChanges(),
      .engineCount = coordinator.engines().size(),
      .anyOffline = coordinator.isAnyOffline(),
  };
}

// --- popover -------------------------------------------------------------------------------------

PopoverModel::PopoverModel(AuthManager* auth, SyncCoordinator* coordinator, QObject* parent)
    : QObject(parent), auth_(auth), coordinator_(coordinator) {
  // An auth change can flip showsSignedIn, userName and offersSignIn, which all share the changed
  // signal.
  connect(auth, &AuthManager::authStateChanged, this, &PopoverModel::changed);
  connect(coordinator, &SyncCoordinator::changed, this, &PopoverModel::changed);
  // Kept apart from changed so a view bound to engines rebuilds its rows only when the engine list
  // itself changes.
  connect(coordinator, &SyncCoordinator::enginesChanged, this, &PopoverModel::enginesChanged);
  connect(coordinator, &SyncCoordinator::needsRelinkChanged, this,
          &PopoverModel::relinkRowsChanged);
}

bool PopoverModel::showsSignedIn() const {
  return auth_ && auth_->authState().kind == AuthState::Kind::SignedIn;
}

QString PopoverModel::userName() const {
  // The guard keeps the dereference of user to SignedIn states, which this relies on carrying a
  // user.
  if (!showsSignedIn()) return {};
  return headerUserName(*auth_->authState().user);
}

QString PopoverModel::statusText() const {
  return coordinator_ ? headerStatusText(headerFacts(*coordinator_)) : QString();
}

QString PopoverModel::statusColor() const {
  return coordinator_ ? headerStatusColor(headerFacts(*coordinator_)) : QString();
}

bool PopoverModel::offersSignIn() const {
  // The sign-in offer appears only alongside the signed-in view.
  return showsSignedIn() && coordinator_ && headerOffersSignIn(headerFacts(*coordinator_));
}

bool PopoverModel::hasRepos() const { return coordinator_ && coordinator_->hasRepos(); }

QVariantList PopoverModel::engines() const {
  QVariantList objects;
  if (!coordinator_) return objects;
  // Wrapped as QObject* so the view receives the SyncEngine objects themselves, in the
  // coordinator's order.
  for (SyncEngine* engine : coordinator_->engines())
    objects.append(QVariant::fromValue<QObject*>(engine));
  return objects;
}

QVariantList PopoverModel::relinkRows() const {
  QVariantList rows;
  if (!coordinator_) return rows;
  for (const RepoBinding& binding : coordinator_->needsRelink()) {
    // The inserted "name" key replaces any "name" already present in the converted map.
    QVariantMap row = toVariant(binding);
    row.insert(QStringLiteral("name"), relinkRowName(binding));
    rows.append(row);
  }
  return rows;
}

void PopoverModel::removeBinding(const QString& bindingId) {
  if (coordinator_) coordinator_->removeBinding(bindingId);
}

// --- status icon ---------------------------------------------------------------------------------

StatusIconModel::StatusIconModel(SyncCoordinator* coordinator, AuthManager* auth, QObject* parent,
                                 std::chrono::milliseconds frameInterval)
    : QObject(parent), coordinator_(coordinator), auth_(auth) {
  // Each timeout advances frame_ by one and redraws, so with the default 500 ms one frame shows
  // for half a second.
  timer_.setInterval(frameInterval);
  connect(&timer_, &QTimer::timeout, this, [this] {
    ++frame_;
    showFrame();
  });
  // Queued, so the announced change has taken effect when the icon reads it.
  connect(coordinator, &SyncCoordinator::changed, this, &StatusIconModel::refresh,
          Qt::QueuedConnection);
}

void StatusIconModel::refresh() {
  // Animation runs exactly while the coordinator reports some active progress.
  if (coordinator_ && coordinator_->activeProgress()) {
    // While the animation runs, a change keeps the current frame on show; going back to the
    // state symbol here would make the icon flicker between every frame.
    if (timer_.isActive()) return showFrame();
    // The first frame is shown at once rather than after one interval, and animating() reads
    // timer_.isActive(), so symbolChanged must fire even if the symbol text did not change.
    frame_ = 0;
    showFrame();
    timer_.start();
    emit symbolChanged();  // animating changed
    return;
  }
  // Recorded before stopping, because stopping flips animating() and the view must hear of it even
  // when the state symbol equals the last frame.
  bool wasAnimating = timer_.isActive();
  timer_.stop();
  frame_ = 0;
  updateStatusIcon();
  if (wasAnimating) emit symbolChanged();
}

void StatusIconModel::updateStatusIcon() {
  if (!coordinator_) return;
  // A signed-out user overrides any sync state; with no auth manager left, the coordinator's state
  // is shown.
  if (auth_ && !auth_->isAuthenticated()) return setSymbol(signedOutIconSymbol());
  setSymbol(statusIconSymbol(coordinator_->aggregateState(), coordinator_->totalRemoteChanges(),
                             coordinator_->isAnyOffline()));
}

void StatusIconModel::showFrame() {
  if (!coordinator_) return;
  std::optional<SyncProgress> progress = coordinator_->activeProgress();
  // Progress may end between a timer tick and this read; the symbol then stays until the next
  // refresh stops the timer.
  if (!progress) return;  // the icon stays as it is
  setSymbol(syncAnimationSymbol(progress->phase, frame_));
}

void StatusIconModel::setSymbol(const QString& symbol) {
  // Skipping equal symbols keeps timer ticks and refreshes from notifying the view needlessly.
  if (symbol == symbol_) return;
  symbol_ = symbol;
  emit symbolChanged();
}

}  // namespace kiv::tray
