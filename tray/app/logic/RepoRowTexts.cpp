/*
 * Pure text and colour rules for a repo row, with no state beyond constants. These functions turn
 * RowFacts, SyncProgress, previews and file paths into labels, colours and symbols. shownKind
 * folds an offline engine into the NetworkError state while it is idle or pulling, so the status
 * text and colour agree. Counted nouns are pluralised through counted().
 */
#include "app/logic/RepoRowTexts.h"

#include <QLocale>

namespace kiv::tray {
namespace {

// Caps how many deleted paths the delete confirmation lists by name.
constexpr qsizetype kListedDeletions = 10;

// Sum of all incoming work, e.g. toPull 3, toDelete 1, conflicts 0 gives 4; 0 without a remote
// status.
qint64 remoteTotalOf(const RowFacts& facts) {
  return facts.remote ? facts.remote->toPull + facts.remote->toDelete + facts.remote->conflicts : 0;
}

// The state a row shows: an idle engine whose server is out of reach shows as offline, while
// a sync, or an error to attend to, still shows as such.
SyncState::Kind shownKind(const RowFacts& facts) {
  SyncState::Kind kind = facts.state.kind;
  bool quiet = kind == SyncState::Kind::Idle || kind == SyncState::Kind::Pulling;
  // E.g. offline while Idle shows as NetworkError, while offline during Syncing or Error keeps
  // that state.
  return facts.offline && quiet ? SyncState::Kind::NetworkError : kind;
}

// Only exactly one takes the singular: 0 gives "s".
QString plural(qint64 count) { return count == 1 ? QString() : QStringLiteral("s"); }

// E.g. counted(3, "file") gives "3 files" and counted(1, "file") gives "1 file".
QString counted(qint64 count, const char* noun) {
  return QString::number(count) + u' ' + QLatin1String(noun) + plural(count);
}

}  // namespace

bool hasWork(const RowFacts& facts) {
  // Any selection, any incoming work or any local pending change counts as work.
  return facts.selectedCount > 0 || remoteTotalOf(facts) > 0 || facts.pendingCount > 0;
}

bool downloadOnly(const RowFacts& facts) {
  // True only for pure pulls: nothing local pending, no deletions and no conflicts.
  return facts.remote && facts.remote->toPull > 0 && facts.pendingCount == 0 &&
         facts.remote->toDelete == 0 && facts.remote->conflicts == 0;
}

// Paths of delete-type remote changes, in the order the status lists them; empty without a status.
QStringList remoteDeletions(const std::optional<RemoteStatusInfo>& remote) {
  QStringList paths;
  if (!remote) return paths;
  for (const RemoteChange& change : remote->changes) {
    if (change.changeType == RemoteChange::ChangeType::Delete) paths.append(change.path);
  }
  return paths;
}

QString rowStatusText(const RowFacts& facts) {
  qint64 remote = remoteTotalOf(facts);
  // Syncing, Error and offline get fixed texts, with Error showing the engine's own message.
  switch (shownKind(facts)) {
    case SyncState::Kind::Syncing:
      return QStringLiteral("Syncing...");
    case SyncState::Kind::Error:
      return facts.state.message;
    case SyncState::Kind::NetworkError:
      return QStringLiteral("Offline");
    default:
      break;  // the other states are told by the counts
  }
  // downloadOnly() being true guarantees facts.remote is set here.
  if (downloadOnly(facts)) return counted(facts.remote->toPull, "file") + " ready to download";
  // E.g. 2 pending and 5 remote gives "2 up · 5 down".
  if (facts.pendingCount > 0 && remote >= 1) {
    return QString::number(facts.pendingCount) + QStringLiteral(" up · ") +
           QString::number(remote) + QStringLiteral(" down");
  }
  if (facts.pendingCount > 0) return counted(facts.pendingCount, "local change");
  if (remote < 1) return QStringLiteral("Up to date");
  return counted(remote, "update");
}

QString rowStatusColor(const RowFacts& facts) {
  using Kind = SyncState::Kind;
  Kind kind = shownKind(facts);
  // An idle row with incoming changes is blue.
  if (remoteTotalOf(facts) >= 1 && kind == Kind::Idle) return QStringLiteral("blue");
  switch (kind) {
    case Kind::NotAuthenticated:
    case Kind::NoFolder:
    case Kind::NetworkError:
      return QStringLiteral("orange");
    case Kind::Syncing:
    case Kind::Pulling:
      return QStringLiteral("blue");
    case Kind::Idle:
      // Green only when idle and there is nothing to do.
      return hasWork(facts) ? QStringLiteral("blue") : QStringLiteral("green");
    case Kind::Error:
      return QStringLiteral("red");
  }
  // Reached only for a kind outside the cases above.
  return {};
}

QString syncButtonLabel(const RowFacts& facts) {
  qint64 remote = remoteTotalOf(facts);
  qint64 selected = facts.selectedCount;
  // Uses the raw state rather than shownKind, so an offline idle row still gets a sync label.
  if (facts.state.kind == SyncState::Kind::Syncing) return QStringLiteral("Syncing...");
  if (downloadOnly(facts))
    return QStringLiteral("Download ") + counted(facts.remote->toPull, "file");
  if (selected == 0 && remote < 1) return QStringLiteral("Sync");
  if (selected == 0) return QStringLiteral("Sync (") + counted(remote, "update") + u')';
  if (remote < 1) return QStringLiteral("Sync (") + counted(selected, "change") + u')';
  // E.g. 2 selected and 3 remote gives "Sync (2 up, 3 down)"; 0 selected and 1 remote gives "Sync
  // (1 update)" above.
  return QStringLiteral("Sync (%1 up, %2 down)").arg(selected).arg(remote);
}

QString lateChangesNote(bool changesMayBeLate) {
  return changesMayBeLate ? QStringLiteral("Some changes may show up late") : QString();
}

QString conflictConfirmationTitle(const std::optional<SyncPreview>& preview) {
  // E.g. 1 gives "1 file has conflicts"; without a preview, 0 gives "0 files have conflicts".
  qint64 count = preview ? preview->conflicts : 0;
  return QString::number(count) +
         (count == 1 ? QStringLiteral(" file has") : QStringLiteral(" files have")) +
         QStringLiteral(" conflicts");
}

QString conflictConfirmationMessage(const std::optional<SyncPreview>& preview) {
  if (!preview) return {};
  QString message = QStringLiteral(
      "Both versions will be kept: local files will be renamed with _ prefix (making them "
      "private) and server versions will be downloaded.\n");
  // Each conflicting path goes on its own indented line after a blank line.
  for (const QString& path : preview->conflictFiles) message += QStringLiteral("\n  ") + path;
  return message;
}

QString deleteConfirmationTitle(const QStringList& deletions) {
  return counted(deletions.size(), "file") + QStringLiteral(" will be deleted locally");
}

QString deleteConfirmationMessage(const QStringList& deletions) {
  QString message =
      QStringLiteral("These files were deleted on the server and will be removed locally:\n");
  for (const QString& path : deletions.mid(0, kListedDeletions)) {
    message += QStringLiteral("\n  ") + path;
  }
  // E.g. 13 deletions list 10 paths and then "...and 3 more".
  if (deletions.size() > kListedDeletions) {
    message += QStringLiteral("\n  ...and %1 more").arg(deletions.size() - kListedDeletions);
  }
  return message;
}

QString removeConfirmationTitle(const QString& displayName) {
  return QStringLiteral("Remove ") + displayName + u'?';
}

QString removeConfirmationMessage() {
  return QStringLiteral(
      "This unlinks the folder from Kiv on this computer only. Your files stay on your computer, "
      "and the repo and its published files are untouched.");
}

QString discardConfirmationTitle() { return QStringLiteral("Discard change?"); }

QString discardConfirmationMessage(const QString& path) {
  return QStringLiteral("Revert \"") + fileName(path) +
         QStringLiteral("\" to its last synced state. This cannot be undone.");
}

QString progressText(const SyncProgress& progress) {
  QString verb = progress.phase == SyncProgress::Phase::Pulling ? QStringLiteral("Pulling")
                                                                : QStringLiteral("Pushing");
  // completedFiles + 1 is the file in transfer: 2 of 5 completed reads "Pulling 3 of 5..."; any
  // phase other than Pulling reads "Pushing".
  QString text = QStringLiteral("%1 %2 of %3...")
                     .arg(verb)
                     .arg(progress.completedFiles + 1)
                     .arg(progress.totalFiles);
  // The byte part is left out when the total is zero or unknown.
  if (progress.bytesTotal <= 0) return text;
  // The C locale keeps the size format independent of the system locale, with one decimal place.
  QLocale c = QLocale::c();
  return text + QStringLiteral(" %1 of %2")
                    .arg(c.formattedDataSize(progress.bytesDone, 1),
                         c.formattedDataSize(progress.bytesTotal, 1));
}

double progressFraction(const SyncProgress& progress) {
  // A zero file total gives 0, which also avoids dividing by zero.
  if (progress.totalFiles <= 0) return 0;
  return static_cast<double>(progress.completedFiles) / static_cast<double>(progress.totalFiles);
}

QString changesHeader(qsizetype count) {
  return QStringLiteral("Changes (") + QString::number(count) + u')';
}

QString moreChangesText(qsizetype count, qsizetype maxDisplay) {
  // E.g. 60 changes with 50 shown gives "and 10 more..."; counts up to the limit give an empty
  // string.
  if (count <= maxDisplay) return {};
  return QStringLiteral("and ") + QString::number(count - maxDisplay) + QStringLiteral(" more...");
}

QString selectAllLabel(bool allSelected) {
  return allSelected ? QStringLiteral("Deselect All") : QStringLiteral("Select All");
}

// The text after the last '/', or the whole path when there is no '/'.
QString fileName(const QString& path) { return path.section(u'/', -1); }

QString fileTypeSymbol(const QString& path) {
  QString name = fileName(path);
  qsizetype dot = name.lastIndexOf(u'.');
  // A dot at index 0, as in ".gitignore", is not an extension; the extension is lowercased, so
  // "A.PNG" maps to "photo".
  QString extension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
  static const QStringList kImages{"jpg", "jpeg", "png", "gif", "webp", "svg"};
  static const QStringList kFilms{"mp4", "webm", "mov"};
  if (kImages.contains(extension)) return QStringLiteral("photo");
  if (kFilms.contains(extension)) return QStringLiteral("film");
  if (extension == u"md") return QStringLiteral("doc.text");
  if (extension == u"pdf") return QStringLiteral("doc.richtext");
  if (extension == u"txt") return QStringLiteral("doc.plaintext");
  return QStringLiteral("doc");
}

TransferMark transferMark(PendingChange::ChangeType type,
                          std::optional<FileTransferStatus> status) {
  // Done comes first, then Transferring, then the change type; an empty status falls through to
  // the type letter.
  if (status == FileTransferStatus::Done) {
    return {QStringLiteral("checkmark"), {}, QStringLiteral("green"), false};
  }
  // A transfer in flight shows only a spinner, with no symbol, letter or colour.
  if (status == FileTransferStatus::Transferring) return {{}, {}, {}, true};
  switch (type) {
    case PendingChange::ChangeType::Added:
      return {{}, QStringLiteral("A"), QStringLiteral("green"), false};
    case PendingChange::ChangeType::Modified:
      return {{}, QStringLiteral("M"), QStringLiteral("orange"), false};
    case PendingChange::ChangeType::Deleted:
      return {{}, QStringLiteral("D"), QStringLiteral("red"), false};
  }
  return {};
}

QString fileNameColor(PendingChange::ChangeType type) {
  // Deleted files show the secondary colour, all other change types the primary colour.
  return type == PendingChange::ChangeType::Deleted ? QStringLiteral("secondary")
                                                    : QStringLiteral("primary");
}

bool showsDiscardButton(bool hovered, std::optional<FileTransferStatus> status) {
  // Discard is offered only on hover and only for a change that has no transfer status at all.
  return hovered && !status;
}

}  // namespace kiv::tray
