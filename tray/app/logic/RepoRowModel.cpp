/*
 * Wraps one SyncEngine for a repo row. Every property is derived on each read from the engine,
 * mostly through rowFacts and the RepoRowTexts functions, and the engine's changed signal is
 * relayed as this model's changed. The model keeps only three pieces of state itself: whether a
 * preview dry run is in flight, which confirmation is being asked, and the last preview for the
 * conflict texts. The sync button runs pressSyncButton, which may trigger an asynchronous preview
 * and then ask for confirmation; confirm or dismissConfirmation then either starts syncNow or
 * closes the question.
 */
#include "app/logic/RepoRowModel.h"

#include "common/MainThread.h"
#include "sync/ModelVariants.h"

namespace kiv::tray {

// A per-read snapshot; no field is cached between reads.
RowFacts rowFacts(const SyncEngine& engine) {
  return {
      .state = engine.state(),
      .remote = engine.remoteStatus(),
      .pendingCount = engine.pendingChanges().size(),
      .selectedCount = engine.selectedPaths().size(),
      .offline = engine.isOffline(),
  };
}

RepoRowModel::RepoRowModel(SyncEngine* engine, QObject* parent)
    : QObject(parent), changeList_(new PendingChangesModel(kMaxDisplayedChanges, this)) {
  // With a null engine this returns early, since engine_ is already null, and nothing is connected
  // or emitted.
  setEngine(engine);
}

void RepoRowModel::setEngine(SyncEngine* engine) {
  if (engine == engine_) return;
  // Drops every connection from the old engine to this model, so a detached engine no longer
  // drives changed.
  if (engine_) engine_->disconnect(this);
  engine_ = engine;
  // The change list follows the same engine as the row.
  changeList_->setEngine(engine);
  if (engine_) connect(engine_, &SyncEngine::changed, this, &RepoRowModel::changed);
  // Every derived property depends on the engine, so both signals fire.
  emit engineChanged();
  emit changed();
}

// --- the sync button -----------------------------------------------------------------------------

void RepoRowModel::pressSyncButton() {
  if (!engine_) return;
  const std::optional<RemoteStatusInfo>& remote = engine_->remoteStatus();
  // Conflicts reported by the remote status call for a dry run to get the actual conflicting files
  // first.
  if (remote && remote->conflicts >= 1) {
    // Switches the button to "Checking..." and disables it until the preview answers, so a second
    // press cannot start another run.
    setChecking(true);
    continueOnMain(engine_->preview(), this, [this](const std::optional<SyncPreview>& preview) {
      setChecking(false);
      // The preview can find no conflicts even though the status reported some; the press then
      // goes on as if there were none.
      if (preview && preview->conflicts >= 1) {
        syncPreview_ = preview;
        ask(Confirmation::Conflict);
      } else if (!remoteDeletions().isEmpty()) {
        ask(Confirmation::Delete);
      } else if (engine_) {
        engine_->syncNow(true);
      }
    });
    return;
  }
  // Without conflicts, files deleted on the server still need confirming before a local delete.
  if (!remoteDeletions().isEmpty()) {
    ask(Confirmation::Delete);
    return;
  }
  engine_->syncNow(true);
}

void RepoRowModel::confirm() {
  // A confirm with nothing asked, such as a second click, is ignored.
  if (confirmation_ == Confirmation::None) return;
  // Keeping both sides of a conflict says nothing about files the sync would delete: those are
  // asked about next, before anything runs.
  if (confirmation_ == Confirmation::Conflict && !remoteDeletions().isEmpty()) {
    ask(Confirmation::Delete);
    return;
  }
  // Only a confirmed list of local deletions lets the run delete most of the folder.
  bool deletionsConfirmed = confirmation_ == Confirmation::Delete;
  // Cleared before the sync starts so the confirmation closes at once.
  ask(Confirmation::None);
  if (engine_) engine_->syncNow(true, deletionsConfirmed);
}

void RepoRowModel::dismissConfirmation() { ask(Confirmation::None); }

void RepoRowModel::setChecking(bool checking) {
  // The guard avoids emitting changed when nothing changed; ask() follows the same pattern.
  if (checking == isCheckingPreview_) return;
  isCheckingPreview_ = checking;
  emit changed();
}

void RepoRowModel::ask(Confirmation confirmation) {
  if (confirmation == confirmation_) return;
  confirmation_ = confirmation;
  emit changed();
}

// --- derived values ------------------------------------------------------------------------------

RowFacts RepoRowModel::facts() const { return engine_ ? rowFacts(*engine_) : RowFacts{}; }

// With no engine these read a default RowFacts.
QString RepoRowModel::statusText() const { return rowStatusText(facts()); }
QString RepoRowModel::statusColor() const { return rowStatusColor(facts()); }
bool RepoRowModel::hasWork() const { return kiv::tray::hasWork(facts()); }
QString RepoRowModel::lateChangesNote() const {
  return kiv::tray::lateChangesNote(engine_ && engine_->changesMayBeLate());
}

bool RepoRowModel::downloadOnly() const { return kiv::tray::downloadOnly(facts()); }

QStringList RepoRowModel::remoteDeletions() const {
  return engine_ ? kiv::tray::remoteDeletions(engine_->remoteStatus()) : QStringList();
}

bool RepoRowModel::showProgress() const { return engine_ && engine_->syncProgress(); }
// Progress takes the button's place while a transfer runs.
bool RepoRowModel::showSyncButton() const { return !showProgress() && hasWork(); }
QString RepoRowModel::syncButtonLabel() const { return kiv::tray::syncButtonLabel(facts()); }

QString RepoRowModel::syncButtonText() const {
  return isCheckingPreview_ ? QStringLiteral("Checking...") : syncButtonLabel();
}

bool RepoRowModel::syncButtonEnabled() const {
  // Disabled during a sync and during the preview dry run.
  return engine_ && engine_->state().kind != SyncState::Kind::Syncing && !isCheckingPreview_;
}

QString RepoRowModel::progressText() const {
  // showProgress() has already confirmed that syncProgress() is set before it is dereferenced.
  return showProgress() ? kiv::tray::progressText(*engine_->syncProgress()) : QString();
}

double RepoRowModel::progressFraction() const {
  return showProgress() ? kiv::tray::progressFraction(*engine_->syncProgress()) : 0;
}

QString RepoRowModel::currentFile() const {
  // A progress without a current file shows an empty string.
  return showProgress() ? engine_->syncProgress()->currentFile.value_or(QString()) : QString();
}

QString RepoRowModel::changesHeader() const {
  // With no engine the header reads a count of 0.
  return kiv::tray::changesHeader(engine_ ? engine_->pendingChanges().size() : 0);
}

QString RepoRowModel::moreChangesText() const {
  return kiv::tray::moreChangesText(engine_ ? engine_->pendingChanges().size() : 0);
}

QString RepoRowModel::selectAllLabel() const {
  return kiv::tray::selectAllLabel(engine_ && engine_->allSelected());
}

QString RepoRowModel::removeTitle() const {
  return removeConfirmationTitle(engine_ ? engine_->displayName() : QString());
}

QString RepoRowModel::removeMessage() const { return removeConfirmationMessage(); }

QString RepoRowModel::confirmation() const {
  // These strings are the values the view compares against; an out-of-range value falls to the
  // empty string below.
  switch (confirmation_) {
    case Confirmation::None:
      return {};
    case Confirmation::Conflict:
      return QStringLiteral("conflict");
    case Confirmation::Delete:
      return QStringLiteral("delete");
  }
  return {};
}

QString RepoRowModel::confirmationTitle() const {
  switch (confirmation_) {
    case Confirmation::None:
      return {};
    case Confirmation::Conflict:
      // The conflict texts come from the stored preview, while the delete texts are rebuilt from
      // the current remote status on each read.
      return conflictConfirmationTitle(syncPreview_);
    case Confirmation::Delete:
      return deleteConfirmationTitle(remoteDeletions());
  }
  return {};
}

QString RepoRowModel::confirmationMessage() const {
  switch (confirmation_) {
    case Confirmation::None:
      return {};
    case Confirmation::Conflict:
      return conflictConfirmationMessage(syncPreview_);
    case Confirmation::Delete:
      return deleteConfirmationMessage(remoteDeletions());
  }
  return {};
}

// --- pending-change rows -------------------------------------------------------------------------

QVariantMap RepoRowModel::transferMark(const QString& changeType, const QString& status) const {
  // Change-type text that does not parse is treated as Modified; status text that does not parse
  // comes through as an empty optional.
  TransferMark mark = kiv::tray::transferMark(
      pendingChangeTypeFromText(changeType).value_or(PendingChange::ChangeType::Modified),
      fileTransferStatusFromText(status));
  // These keys are the ones named for the view in the header: symbol, letter, color, spinning.
  return {{"symbol", mark.symbol},
          {"letter", mark.letter},
          {"color", mark.color},
          {"spinning", mark.spinning}};
}

QString RepoRowModel::fileTypeSymbol(const QString& path) const {
  return kiv::tray::fileTypeSymbol(path);
}

QString RepoRowModel::fileName(const QString& path) const { return kiv::tray::fileName(path); }

QString RepoRowModel::fileNameColor(const QString& changeType) const {
  return kiv::tray::fileNameColor(
      pendingChangeTypeFromText(changeType).value_or(PendingChange::ChangeType::Modified));
}

bool RepoRowModel::showsDiscardButton(bool hovered, const QString& status) const {
  return kiv::tray::showsDiscardButton(hovered, fileTransferStatusFromText(status));
}

QString RepoRowModel::discardTitle() const { return discardConfirmationTitle(); }

QString RepoRowModel::discardMessage(const QString& path) const {
  return discardConfirmationMessage(path);
}

}  // namespace kiv::tray
