// The tray's picture of a repo's sync state, and the readers that build it from kiv's events.
// All records are plain values; lists keep the order in which the readers build them.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kiv::tray {

// The state of one repo's engine. Two states are equal when they are the same kind and, for
// Error, carry the same message.
struct SyncState {
  enum class Kind { Idle, Syncing, Pulling, NotAuthenticated, NoFolder, NetworkError, Error };

  static SyncState idle() { return {Kind::Idle, {}}; }
  static SyncState syncing() { return {Kind::Syncing, {}}; }
  static SyncState pulling() { return {Kind::Pulling, {}}; }
  static SyncState notAuthenticated() { return {Kind::NotAuthenticated, {}}; }
  static SyncState noFolder() { return {Kind::NoFolder, {}}; }
  static SyncState networkError() { return {Kind::NetworkError, {}}; }
  static SyncState error(QString message) { return {Kind::Error, std::move(message)}; }

  bool operator==(const SyncState& other) const {
    return kind == other.kind && (kind != Kind::Error || message == other.message);
  }

  Kind kind = Kind::Idle;
  QString message;  // for Error only
};

// One file a sync run touched.
struct SyncFileChange {
  enum class Action { Pushed, Pulled, Deleted };  // "pushed", "pulled", "deleted"

  QString id;  // a fresh UUID per change
  QString path;
  Action action = Action::Pushed;
  bool operator==(const SyncFileChange&) const = default;
};
QString toText(SyncFileChange::Action action);
std::optional<SyncFileChange::Action> syncFileActionFromText(const QString& text);

// The outcome of one sync run.
struct SyncResult {
  qint64 pushed = 0;
  qint64 pulled = 0;
  qint64 deleted = 0;    // on the server and locally together
  qint64 unchanged = 0;  // always 0 here
  std::optional<QString> error;
  QList<SyncFileChange> fileChanges;

  static SyncResult failure(QString message) {
    SyncResult result;
    result.error = std::move(message);
    return result;
  }
  bool operator==(const SyncResult&) const = default;
};

// "Sync failed: ERROR", "Everything up to date", or "N pushed, N pulled, N deleted" (zero counts
// left out).
QString summary(const SyncResult& result);

// One local change not yet synced. `id` is the path.
struct PendingChange {
  enum class ChangeType { Added, Modified, Deleted };  // "added", "modified", "deleted"

  QString id;
  QString path;
  ChangeType changeType = ChangeType::Modified;
  bool operator==(const PendingChange&) const = default;
};
QString toText(PendingChange::ChangeType type);
std::optional<PendingChange::ChangeType> pendingChangeTypeFromText(const QString& text);

// One change waiting on the server. `id` is the path.
struct RemoteChange {
  enum class ChangeType { Pull, Delete, Conflict };  // "pull", "delete", "conflict"

  QString id;
  QString path;
  ChangeType changeType = ChangeType::Pull;
  bool operator==(const RemoteChange&) const = default;
};
QString toText(RemoteChange::ChangeType type);
std::optional<RemoteChange::ChangeType> remoteChangeTypeFromText(const QString& text);

struct RemoteStatusInfo {
  qint64 toPull = 0;
  qint64 toDelete = 0;
  qint64 conflicts = 0;
  QList<RemoteChange> changes;
  bool operator==(const RemoteStatusInfo&) const = default;
};

// A conflict resolved by keeping both versions: the local file was renamed aside.
struct ConflictRename {
  QString id;  // a fresh UUID
  QString original;
  QString renamedTo;
  bool operator==(const ConflictRename&) const = default;
};

struct SyncProgress {
  enum class Phase { Pushing, Pulling };

  qint64 totalFiles = 0;
  qint64 completedFiles = 0;
  std::optional<QString> currentFile;
  Phase phase = Phase::Pushing;
  // How far the large file under way is, from kiv's "transfer" events; 0 of 0 before any.
  qint64 bytesDone = 0;
  qint64 bytesTotal = 0;
  bool operator==(const SyncProgress&) const = default;
};

// The per-file state shown beside a pending change while a sync runs.
enum class FileTransferStatus { Waiting, Transferring, Done };

// What a sync would do now, from a dry run.
struct SyncPreview {
  qint64 toPush = 0;
  qint64 toPull = 0;
  qint64 toDeleteServer = 0;
  qint64 toDeleteLocal = 0;
  qint64 conflicts = 0;
  QStringList conflictFiles;
  bool operator==(const SyncPreview&) const = default;
};

// --- readers -----------------------------------------------------------------------------------

// One output line as an event: a JSON object with a text "type"; nothing otherwise.
std::optional<QJsonObject> parseEventLine(const QString& line);
// The events of a finished run's output, in order (lines split at line feeds and trimmed).
QList<QJsonObject> parseEventLines(const QString& output);

// The local changes of every "status" event, in order, and (only when `withRemote`) the last
// "remote" block, which is absent when no event had one.
struct StatusReport {
  QList<PendingChange> changes;
  std::optional<RemoteStatusInfo> remote;
  // kiv skipped the remote check because the server could not be reached (it still exits 0).
  bool remoteUnreachable = false;
  bool operator==(const StatusReport&) const = default;
};
StatusReport parseStatus(const QString& output, bool withRemote);

// A "complete" event as a result; `deleted` sums "deletedServer", "deletedLocal" and "deleted".
SyncResult parseComplete(const QJsonObject& event);

// A "resolved" or "conflict" event that names both "file" and "renamedTo".
std::optional<ConflictRename> parseConflictRename(const QJsonObject& event);

// The first "plan" event.
std::optional<SyncPreview> parsePlan(const QString& output);

}  // namespace kiv::tray
