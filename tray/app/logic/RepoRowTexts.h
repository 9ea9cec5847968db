// What a repo row and its pending-changes list show, derived from the row's engine: texts,
// labels, logical colour names ("blue", "orange", "green", "red", "primary", "secondary") and
// logical symbol names ("photo", "checkmark", ...). Pure functions; RepoRowModel binds them.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "sync/SyncModels.h"

namespace kiv::tray {

// The parts of an engine a row's texts depend on.
struct RowFacts {
  SyncState state;
  std::optional<RemoteStatusInfo> remote;
  qsizetype pendingCount = 0;
  qsizetype selectedCount = 0;
  bool offline = false;  // the last check could not reach the server
};

// Selected paths, something on the server, or something pending.
bool hasWork(const RowFacts& facts);
// Only downloads wait: files to pull, nothing pending, no remote deletions or conflicts.
bool downloadOnly(const RowFacts& facts);
// Paths deleted on the server, in the remote status's order.
QStringList remoteDeletions(const std::optional<RemoteStatusInfo>& remote);

QString rowStatusText(const RowFacts& facts);
QString rowStatusColor(const RowFacts& facts);
QString syncButtonLabel(const RowFacts& facts);
// The row's note after its watcher lost track of changes; "" when there is none.
QString lateChangesNote(bool changesMayBeLate);

// The confirmation before a sync that keeps both versions of conflicting files.
QString conflictConfirmationTitle(const std::optional<SyncPreview>& preview);
QString conflictConfirmationMessage(const std::optional<SyncPreview>& preview);
// The confirmation before a sync that deletes local files.
QString deleteConfirmationTitle(const QStringList& deletions);
QString deleteConfirmationMessage(const QStringList& deletions);
// The confirmations of the row's remove cross and of a pending change's discard cross.
QString removeConfirmationTitle(const QString& displayName);
QString removeConfirmationMessage();
QString discardConfirmationTitle();
QString discardConfirmationMessage(const QString& path);

// "Pulling 3 of 10..." (the file being transferred counts as the next one) and the bar's fraction.
QString progressText(const SyncProgress& progress);
double progressFraction(const SyncProgress& progress);

// The pending-changes list: its header, the line for rows beyond `maxDisplay`, and the select
// button's label.
inline constexpr qsizetype kMaxDisplayedChanges = 50;
QString changesHeader(qsizetype count);
QString moreChangesText(qsizetype count,
                        qsizetype maxDisplay = kMaxDisplayedChanges);  // "" if none
QString selectAllLabel(bool allSelected);

// A pending change's row.
QString fileName(const QString& path);  // the last path component
QString fileTypeSymbol(const QString& path);
struct TransferMark {
  QString symbol;  // "checkmark" when done; empty otherwise
  QString letter;  // "A", "M" or "D" while waiting or without a status
  QString color;
  bool spinning = false;  // a small progress indicator while transferring
  bool operator==(const TransferMark&) const = default;
};
TransferMark transferMark(PendingChange::ChangeType type, std::optional<FileTransferStatus> status);
QString fileNameColor(PendingChange::ChangeType type);
bool showsDiscardButton(bool hovered, std::optional<FileTransferStatus> status);

}  // namespace kiv::tray
