/*
 * Keeps one repo's folder in step with kiv: a file watcher feeds debounced local status refreshes,
 * a single-shot timer drives full refreshes that include the server, and syncNow streams a kiv
 * sync run whose JSON event lines update progress, per-file transfer statuses, conflicts and the
 * result. kiv runs off the main thread, and results are applied on it through continueOnMain.
 * State changes only through the setters, which skip equal values and emit their own signal plus
 * changed(). isSyncing_ stays set from syncNow until a successful run's follow-up refresh ends,
 * holding back file events and background checks meanwhile.
 */
#include "sync/SyncEngine.h"

#include <QDir>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>

#include "bridge/CLIRunner.h"
#include "bridge/EventJson.h"
#include "bridge/ExitStatus.h"
#include "common/MainThread.h"
#include "sync/ModelVariants.h"

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;

// The delay of statusDebouncer_, through which both file events and watcher overflows reach
// refreshAfterChanges.
constexpr auto kStatusDebounce = 500ms;

// A fixed order by path lets setPendingChanges' equality check treat two reports of the same
// changes as unchanged; the stable sort keeps entries with equal paths in kiv's order.
QList<PendingChange> sortedByPath(QList<PendingChange> changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const PendingChange& a, const PendingChange& b) { return a.path < b.path; });
  return changes;
}

// Duplicate paths collapse, so the set can be smaller than the list it came from.
QSet<QString> pathsOf(const QList<PendingChange>& changes) {
  QSet<QString> paths;
  for (const PendingChange& change : changes) paths.insert(change.path);
  return paths;
}

// For "a/b/c.txt" gives "c.txt"; a path with no slash comes back whole.
QString lastComponent(const QString& path) { return path.section(u'/', -1); }

}  // namespace

// The bookkeeping of one sync run, dropped when it ends.
struct SyncEngine::SyncRun {
  QList<ConflictRename> conflicts;
  std::optional<SyncResult> result;
  std::optional<QString> lastError;
  std::optional<QString> previousPushed;
};

// --- engine --------------------------------------------------------------------------------------

SyncEngine::SyncEngine(const RepoBinding& binding, std::optional<QString> folderPath,
                       std::optional<QString> serverURL, QObject* parent)
    : QObject(parent),
      id_(binding.id()),
      repoId_(binding.repoId),
      slug_(binding.slug),
      displayName_(binding.displayName),
      folderPath_(std::move(folderPath)),
      serverURL_(std::move(serverURL)),
      state_(folderPath_ ? SyncState::idle() : SyncState::noFolder()),
      statusDebouncer_(kStatusDebounce) {
  // Single-shot: only scheduleRemoteCheck restarts it, at the end of each full refresh, so
  // background checks never stack up on the timer alone.
  remoteCheckTimer_.setSingleShot(true);
  connect(&remoteCheckTimer_, &QTimer::timeout, this, &SyncEngine::checkRemote);
}

SyncEngine::~SyncEngine() = default;

// Compares counts, not contents: 3 changes with 3 selected paths counts as all; an empty list
// never does.
bool SyncEngine::allSelected() const {
  return !pendingChanges_.isEmpty() && selectedPaths_.size() == pendingChanges_.size();
}

// scheduleRemoteCheck relies on this, so an engine that is not watching schedules no background
// checks.
bool SyncEngine::isWatching() const { return fileWatcher_ && fileWatcher_->isRunning(); }

// Applies from the next scheduleRemoteCheck; a timer already running keeps its delay.
void SyncEngine::setRemoteCheckInterval(std::chrono::milliseconds interval) {
  remoteCheckInterval_ = interval;
}

void SyncEngine::setOnManualSyncComplete(ManualSyncCallback callback) {
  onManualSyncComplete_ = std::move(callback);
}

void SyncEngine::setDisplayName(const QString& name) {
  if (name == displayName_) return;
  displayName_ = name;
  emit displayNameChanged();
  emit changed();
}

// --- watching ------------------------------------------------------------------------------------

void SyncEngine::startWatching() {
  // Stopping first means a second call replaces the watcher instead of adding one. The QPointer
  // makes callbacks that arrive after the engine is gone do nothing.
  if (!folderPath_) return;
  stopWatching();
  QPointer<SyncEngine> self(this);
  fileWatcher_ = FileWatcher::create(*folderPath_, [self](const QStringList& paths) {
    if (self) self->handleFileEvents(paths);
  });
  fileWatcher_->setOverflowCallback([self] {
    if (self) self->handleWatcherOverflow();
  });
  fileWatcher_->start();
  refreshStatus();  // its end schedules the first background check
}

void SyncEngine::stopWatching() {
  // Stops the timer even when there is no watcher, so no background check outlives the watch.
  remoteCheckTimer_.stop();
  if (!fileWatcher_) return;
  fileWatcher_->stop();
  fileWatcher_.reset();
}

void SyncEngine::handleFileEvents(const QStringList& paths) {
  // Events during a sync are dropped: the run's follow-up refresh covers them, and the relevance
  // test filters paths the status could not change.
  if (isSyncing_ || !folderPath_) return;
  bool relevant = std::any_of(paths.begin(), paths.end(), [this](const QString& path) {
    return isRelevantFileEvent(*folderPath_, path);
  });
  if (!relevant) return;
  QPointer<SyncEngine> self(this);
  statusDebouncer_.debounce([self] {
    if (self) self->refreshAfterChanges();
  });
}

// Events may have been lost, so the note that changes may be late goes up and a rescan is flagged
// before the same debounced action runs.
void SyncEngine::handleWatcherOverflow() {
  if (!folderPath_) return;
  setChangesMayBeLate(true);
  rescanDue_ = true;
  QPointer<SyncEngine> self(this);
  statusDebouncer_.debounce([self] {
    if (self) self->refreshAfterChanges();
  });
}

// One action for file events and rescans, so that a file event cannot replace a scheduled rescan.
void SyncEngine::refreshAfterChanges() {
  // Reads and clears the flag in one step; without it, a plain local refresh. A rescan rewatches
  // first and counts itself in rescansRunning_ until its refresh ends, so noteSuccess cannot clear
  // the note meanwhile.
  if (!std::exchange(rescanDue_, false)) {
    refreshLocalStatus();
    return;
  }
  if (fileWatcher_) fileWatcher_->rewatch();
  ++rescansRunning_;
  continueOnMain(refreshLocalStatus(), this, [this] { --rescansRunning_; });
}

void SyncEngine::noteSuccess() {
  // Clears the note only after a success with no rescan due or running and with the whole tree
  // watched.
  if (!changesMayBeLate_ || rescanDue_ || rescansRunning_ > 0) return;
  // Directories that could not be watched are tried again; while some still cannot, changes in
  // them show up only with the next refresh, so the note stays.
  if (fileWatcher_ && !fileWatcher_->watchesWholeTree()) fileWatcher_->rewatch();
  if (fileWatcher_ && !fileWatcher_->watchesWholeTree()) return;
  setChangesMayBeLate(false);
}

// --- background checks ---------------------------------------------------------------------------

void SyncEngine::checkRemote() {
  // A turned-away engine keeps rescheduling without running kiv until something else changes its
  // state.
  bool turnedAway = state_.kind == SyncState::Kind::NotAuthenticated;
  if (isSyncing_ || fullRefreshesRunning_ > 0 || turnedAway) {
    scheduleRemoteCheck();  // the run's own refresh, or the one under way, answers for now
    return;
  }
  refreshStatus();  // reschedules when it ends
}

// Counted from the end of the last full refresh, whatever started it, so that opening the
// popover or a sync also postpones the next check.
void SyncEngine::scheduleRemoteCheck() {
  if (!isWatching()) return;
  // generateDouble gives a value in [0, 1), passed with the interval to remoteCheckDelay, so each
  // scheduling gets its own random spread.
  double spread = QRandomGenerator::global()->generateDouble();
  remoteCheckTimer_.start(remoteCheckDelay(remoteCheckInterval_, spread));
}

// --- status --------------------------------------------------------------------------------------

// A big folder's status is parsed and sorted on the runner's pool: only the results reach the
// main thread. (That pool, not the global one: shutting down waits for it while the
// application object that the results go to still exists.)
QFuture<void> SyncEngine::refreshLocalStatus() {
  // A failed start or a nonzero exit yields nullopt, and the main-thread part then leaves every
  // value as it was. The selection is reconciled only after the new list is in, since it reads
  // pendingChanges_.
  if (!folderPath_) return QtFuture::makeReadyFuture();
  QStringList arguments{QStringLiteral("status"), *folderPath_, QStringLiteral("--json")};
  auto parsed = CLIRunner::runInBackground(arguments, serverURL_)
                    .then(CLIRunner::threadPool(),
                          [](const CLIRunOutcome& run) -> std::optional<QList<PendingChange>> {
                            if (!run || run->exitCode != kExitSuccess) return std::nullopt;
                            return sortedByPath(parseStatus(run->standardOutput, false).changes);
                          });
  return continueOnMain(std::move(parsed), this,
                        [this](std::optional<QList<PendingChange>> changes) {
                          if (!changes) return;
                          setPendingChanges(std::move(*changes));
                          reconcileSelected();
                          noteSuccess();
                        });
}

QFuture<void> SyncEngine::refreshStatus() {
  if (!folderPath_) return QtFuture::makeReadyFuture();
  QStringList arguments{QStringLiteral("status"), *folderPath_, QStringLiteral("--remote"),
                        QStringLiteral("--json")};
  // ran is false when kiv did not start; unreachable comes from the network exit code or, on
  // success, from the report itself.
  struct Outcome {
    bool ran = false;
    bool unreachable = false;            // kiv could not reach the server
    std::optional<StatusReport> report;  // when kiv succeeded
  };
  // Raised before kiv starts and lowered in the main-thread part, so checkRemote skips while any
  // full refresh is under way.
  ++fullRefreshesRunning_;
  auto parsed =
      CLIRunner::runInBackground(arguments, serverURL_)
          .then(CLIRunner::threadPool(), [](const CLIRunOutcome& run) {
            Outcome out{run.has_value(), run && run->exitCode == kExitNetwork, std::nullopt};
            if (run && run->exitCode == kExitSuccess) {
              StatusReport report = parseStatus(run->standardOutput, true);
              report.changes = sortedByPath(std::move(report.changes));
              out.unreachable = report.remoteUnreachable;
              out.report = std::move(report);
            }
            return out;
          });
  return continueOnMain(std::move(parsed), this,
                        [this](Outcome outcome) -> QFuture<void> {
                          --fullRefreshesRunning_;
                          // Rescheduled on every outcome, so the next check counts from this
                          // refresh's end.
                          scheduleRemoteCheck();
                          // Marked before the branches: a network exit has no report and returns
                          // below with the offline mark set and the remote status cleared.
                          if (outcome.unreachable) setOffline(true);
                          // kiv did not start: the remote status goes and the local refresh's
                          // future is returned, so callers wait for it too.
                          if (!outcome.ran) {
                            setRemoteStatus(std::nullopt);
                            return refreshLocalStatus();
                          }
                          if (!outcome.report) {
                            setRemoteStatus(std::nullopt);
                            return QtFuture::makeReadyFuture();
                          }
                          // kiv answered with the local changes; the server may
                          // still have been out of reach.
                          setOffline(outcome.unreachable);
                          setPendingChanges(std::move(outcome.report->changes));
                          setRemoteStatus(std::move(outcome.report->remote));
                          reconcileSelected();
                          noteSuccess();
                          return QtFuture::makeReadyFuture();
                        })
      .unwrap();
}

// The previous known paths go to reconcileSelection along with the current ones, and only then are
// replaced, so the next call sees this refresh's paths as known.
void SyncEngine::reconcileSelected() {
  QSet<QString> current = pathsOf(pendingChanges_);
  setSelectedPaths(reconcileSelection(selectedPaths_, current, knownPaths_));
  knownPaths_ = current;
}

QFuture<std::optional<SyncPreview>> SyncEngine::preview() {
  // Returns nullopt without a folder, when kiv does not start or exits with failure; otherwise the
  // parsed plan of a dry run with the same path selection as a real sync.
  if (!folderPath_) return QtFuture::makeReadyFuture(std::optional<SyncPreview>());
  QStringList arguments{QStringLiteral("sync"), *folderPath_, QStringLiteral("--json"),
                        QStringLiteral("--dry-run")};
  arguments << onlyArguments(selectedPaths_, pendingChanges_.size());
  return CLIRunner::runInBackground(arguments, serverURL_)
      .then([](const CLIRunOutcome& run) -> std::optional<SyncPreview> {
        if (!run || run->exitCode != kExitSuccess) return std::nullopt;
        return parsePlan(run->standardOutput);
      });
}

// --- selection -----------------------------------------------------------------------------------

void SyncEngine::toggleSelectAll() {
  // Selects every pending path unless all are selected already, in which case it clears the
  // selection; a partial selection becomes full.
  setSelectedPaths(allSelected() ? QSet<QString>() : pathsOf(pendingChanges_));
}

// In place: a copy of the set would cost as much as the whole list for one tick.
void SyncEngine::setSelected(const QString& path, bool selected) {
  if (selectedPaths_.contains(path) == selected) return;
  if (selected)
    selectedPaths_.insert(path);
  else
    selectedPaths_.remove(path);
  emit selectedPathsChanged();
  emit changed();
}

// --- discard -------------------------------------------------------------------------------------

void SyncEngine::discard(const QString& path) {
  // Three outcomes: kiv did not start (the reason, no exit code), kiv failed (its message and
  // code), or success, where a local refresh shows the reverted file gone.
  if (!folderPath_) return;
  QStringList arguments{QStringLiteral("discard"), path, QStringLiteral("--json")};
  continueOnMain(CLIRunner::runInBackground(arguments, serverURL_, *folderPath_), this,
                 [this, path](const CLIRunOutcome& run) {
                   if (!run) {
                     reportDiscardFailure(path, run.error().message, std::nullopt);
                   } else if (run->exitCode != kExitSuccess) {
                     reportDiscardFailure(path, run->errorMessage(), run->exitCode);
                   } else {
                     refreshLocalStatus();
                   }
                 });
}

// `reason` is why kiv did not start, or kiv's own error text (its "error" event, else its
// standard error); `exitCode` is absent when it did not start.
void SyncEngine::reportDiscardFailure(const QString& path, const std::optional<QString>& reason,
                                      std::optional<qint32> exitCode) {
  // The one diagnostic the tray writes: nothing else would tell why a revert did not happen.
  if (exitCode) {
    std::printf("[SyncEngine] discard exited with code %d\n", *exitCode);
  } else {
    std::printf("[SyncEngine] discard failed: %s\n", qPrintable(reason.value_or(QString())));
  }
  std::fflush(stdout);
  // For "a/b/c.txt" with reason "busy" the state becomes the error "Failed to discard c.txt:
  // busy".
  QString message = QStringLiteral("Failed to discard ") + lastComponent(path);
  if (reason) message += QStringLiteral(": ") + *reason;
  setState(SyncState::error(message));
}

// --- sync run ------------------------------------------------------------------------------------

void SyncEngine::syncNow(bool manual, bool allowMassDelete) {
  if (isSyncing_) return;  // dropped, not queued
  isSyncing_ = true;
  // Decides whether onManualSyncComplete_ is called when the run ends.
  isManualSync_ = manual;
  allowMassDelete_ = allowMassDelete;
  setState(SyncState::syncing());
  startSyncRun();
}

void SyncEngine::startSyncRun() {
  // No run starts, so finishSyncRun never comes; the flags are reset here and no completion
  // callback fires.
  if (!folderPath_) {
    setState(SyncState::noFolder());
    isSyncing_ = false;
    return;
  }
  QStringList arguments{QStringLiteral("sync"), *folderPath_, QStringLiteral("--json"),
                        QStringLiteral("--resolve"), QStringLiteral("keep-both")};
  arguments << onlyArguments(selectedPaths_, pendingChanges_.size());
  if (allowMassDelete_) arguments << QStringLiteral("--allow-mass-delete");
  // Made before kiv starts streaming, so the first line already finds it.
  run_ = std::make_unique<SyncRun>();
  CLIStreamingRun* run = CLIRunner::runStreaming(arguments, serverURL_);
  connect(run, &CLIStreamingRun::lineReceived, this, &SyncEngine::handleSyncLine);
  connect(run, &CLIStreamingRun::finished, this, &SyncEngine::finishSyncRun);
}

// Unparsable lines and lines after the run ended are ignored. Several events write the result and
// the last one wins: an "up to date" success sets an empty result, an error sets a failure, a
// complete event sets the parsed summary.
void SyncEngine::handleSyncLine(const QString& line) {
  std::optional<QJsonObject> event = parseEventLine(line);
  if (!event || !run_) return;
  QString type = event->value(QStringLiteral("type")).toString();
  if (type == u"push") {
    handleTransferEvent(*event, SyncProgress::Phase::Pushing);
  } else if (type == u"pull") {
    handleTransferEvent(*event, SyncProgress::Phase::Pulling);
  } else if (type == u"transfer") {
    handleBytesEvent(*event);
  } else if (type == u"resolved" || type == u"conflict") {
    if (auto rename = parseConflictRename(*event)) run_->conflicts.append(*rename);
  } else if (type == u"complete") {
    handleCompleteEvent(*event);
  } else if (type == u"success") {
    if (textField(*event, QStringLiteral("message")).value_or(QString()).contains(u"up to date")) {
      run_->result = SyncResult{};
    }
  } else if (type == u"error") {
    QString message =
        textField(*event, QStringLiteral("error")).value_or(QStringLiteral("Unknown error"));
    run_->lastError = message;
    run_->result = SyncResult::failure(message);
  }
}

void SyncEngine::handleTransferEvent(const QJsonObject& event, SyncProgress::Phase phase) {
  QString file = textField(event, QStringLiteral("file")).value_or(QString());
  // kiv's current counts from 1: pulling file 1 of 3 gives 0 completed out of 3.
  SyncProgress progress{
      .totalFiles = intField(event, QStringLiteral("total")),
      .completedFiles = intField(event, QStringLiteral("current")) - 1,
      .currentFile = file,
      .phase = phase,
  };
  if (phase == SyncProgress::Phase::Pushing) {
    // Built on a copy so setFileStatuses can compare against the old map and signal the change.
    QHash<QString, FileTransferStatus> statuses = fileStatuses_;
    if (run_->previousPushed) statuses.insert(*run_->previousPushed, FileTransferStatus::Done);
    statuses.insert(file, FileTransferStatus::Transferring);
    setFileStatuses(std::move(statuses));
    run_->previousPushed = file;
  }
  // A whole new progress, so byte figures from an earlier file are dropped.
  setSyncProgress(progress);
}

// The bytes of the large file under way. The next push or pull event starts a progress without
// them, so a figure that stopped short of its total (kiv sends at most four a second) never
// lingers.
void SyncEngine::handleBytesEvent(const QJsonObject& event) {
  // Ignored until a push or pull event has set a progress.
  if (!syncProgress_) return;
  SyncProgress progress = *syncProgress_;
  progress.bytesDone = intField(event, QStringLiteral("bytesDone"));
  progress.bytesTotal = intField(event, QStringLiteral("total"));
  setSyncProgress(progress);
}

// Every file seen in this run becomes Done, and the progress shows all files completed with no
// current file and no byte figures.
void SyncEngine::handleCompleteEvent(const QJsonObject& event) {
  run_->result = parseComplete(event);
  QHash<QString, FileTransferStatus> statuses = fileStatuses_;
  for (auto it = statuses.begin(); it != statuses.end(); ++it)
    it.value() = FileTransferStatus::Done;
  setFileStatuses(std::move(statuses));
  if (syncProgress_) {
    SyncProgress done = *syncProgress_;
    done.completedFiles = done.totalFiles;
    done.currentFile.reset();
    done.bytesDone = done.bytesTotal = 0;
    setSyncProgress(done);
  }
}

void SyncEngine::finishSyncRun(qint32 exitCode) {
  // Taking run_ leaves it empty, so a second finished signal or late lines find nothing.
  // endOfSyncRun turns the exit code and the events into success, the result to record and the new
  // state.
  std::unique_ptr<SyncRun> run = std::move(run_);
  if (!run) return;
  SyncRunEnd end = endOfSyncRun(exitCode, run->result, run->lastError);
  if (end.succeeded) {
    lastSyncTime_ = QDateTime::currentDateTime();
    emit lastSyncTimeChanged();
    lastConflicts_ = run->conflicts;
    emit lastConflictsChanged();
    setPendingChanges({});
    setSelectedPaths({});
    knownPaths_.clear();
    setRemoteStatus(std::nullopt);
    setOffline(false);
  }
  // A recorded result is kept even when the run failed, but the file changes are replaced only on
  // success.
  if (end.recorded) {
    lastSyncResult_ = end.recorded;
    if (end.succeeded) lastFileChanges_ = end.recorded->fileChanges;
    emit lastSyncResultChanged();
  }
  setSyncProgress(std::nullopt);
  setFileStatuses({});
  setState(end.state);
  // The last-sync time, conflicts and result signals above do not emit changed themselves.
  emit changed();
  if (isManualSync_ && end.recorded && onManualSyncComplete_) onManualSyncComplete_(*end.recorded);
  if (!end.succeeded) {
    // A failed run clears the flag at once; only a successful one waits for its refresh.
    isSyncing_ = false;
    return;
  }
  // File events stay ignored until the refresh that covers them has finished.
  continueOnMain(refreshStatus(), this, [this] {
    isSyncing_ = false;
    noteSuccess();
  });
}

// --- setters -------------------------------------------------------------------------------------

void SyncEngine::setState(const SyncState& state) {
  // Each setter below follows the same rule: equal values emit nothing, others emit their own
  // signal and then changed.
  if (state == state_) return;
  state_ = state;
  emit stateChanged();
  emit changed();
}

void SyncEngine::setOffline(bool offline) {
  if (offline == isOffline_) return;
  isOffline_ = offline;
  emit offlineChanged();
  emit changed();
}

void SyncEngine::setChangesMayBeLate(bool late) {
  if (late == changesMayBeLate_) return;
  changesMayBeLate_ = late;
  emit changesMayBeLateChanged();
  emit changed();
}

void SyncEngine::setPendingChanges(QList<PendingChange> changes) {
  if (changes == pendingChanges_) return;
  pendingChanges_ = std::move(changes);
  emit pendingChangesChanged();
  emit selectedPathsChanged();  // allSelected depends on both
  emit changed();
}

void SyncEngine::setRemoteStatus(std::optional<RemoteStatusInfo> status) {
  if (status == remoteStatus_) return;
  remoteStatus_ = std::move(status);
  emit remoteStatusChanged();
  emit changed();
}

void SyncEngine::setSyncProgress(std::optional<SyncProgress> progress) {
  if (progress == syncProgress_) return;
  syncProgress_ = std::move(progress);
  emit syncProgressChanged();
  emit changed();
}

void SyncEngine::setFileStatuses(QHash<QString, FileTransferStatus> statuses) {
  if (statuses == fileStatuses_) return;
  fileStatuses_ = std::move(statuses);
  emit fileStatusesChanged();
  emit changed();
}

void SyncEngine::setSelectedPaths(QSet<QString> paths) {
  if (paths == selectedPaths_) return;
  selectedPaths_ = std::move(paths);
  emit selectedPathsChanged();
  emit changed();
}

// --- the views' forms ----------------------------------------------------------------------------

QString SyncEngine::stateText() const { return toText(state_.kind); }

QVariant SyncEngine::lastSyncResultVariant() const { return toVariant(lastSyncResult_); }

// Each change becomes a map of id, path and the action as text.
QVariantList SyncEngine::lastFileChangesVariant() const {
  QVariantList list;
  for (const SyncFileChange& change : lastFileChanges_) {
    list.append(
        QVariantMap{{"id", change.id}, {"path", change.path}, {"action", toText(change.action)}});
  }
  return list;
}

QVariantList SyncEngine::pendingChangesVariant() const { return toVariantList(pendingChanges_); }

QUrl SyncEngine::folderURL() const {
  // Without a folder, an empty URL.
  return folderPath_ ? QUrl::fromLocalFile(*folderPath_) : QUrl();
}

QVariant SyncEngine::syncProgressVariant() const { return toVariant(syncProgress_); }

// Keyed by path, with each transfer status as text.
QVariantMap SyncEngine::fileStatusesVariant() const {
  QVariantMap map;
  for (auto it = fileStatuses_.begin(); it != fileStatuses_.end(); ++it) {
    map.insert(it.key(), toText(it.value()));
  }
  return map;
}

QVariantList SyncEngine::lastConflictsVariant() const { return toVariantList(lastConflicts_); }

QVariant SyncEngine::remoteStatusVariant() const { return toVariant(remoteStatus_); }

QStringList SyncEngine::selectedPathList() const {
  // QSet has no fixed order; sorting gives the views a stable list.
  QStringList paths(selectedPaths_.begin(), selectedPaths_.end());
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace kiv::tray
