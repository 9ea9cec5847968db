/*
 * Turns kiv's line-by-line JSON event output into the tray's sync records. parseEventLines keeps
 * only the lines that parse as objects with a text "type". parseStatus and parsePlan walk those
 * events and pick out the ones they need; parseComplete and parseConflictRename each read a single
 * event the caller has already chosen. The EnumTexts tables give the enum names both ways. The
 * one- and two-letter change codes kiv sends are read by separate helpers that never fail.
 */
#include "sync/SyncModels.h"

#include <QUuid>

#include "bridge/EventJson.h"
#include "common/EnumText.h"

namespace kiv::tray {
namespace {

constexpr EnumTexts<SyncFileChange::Action, 3> kActionTexts = {{
    {SyncFileChange::Action::Pushed, "pushed"},
    {SyncFileChange::Action::Pulled, "pulled"},
    {SyncFileChange::Action::Deleted, "deleted"},
}};

constexpr EnumTexts<PendingChange::ChangeType, 3> kPendingChangeTexts = {{
    {PendingChange::ChangeType::Added, "added"},
    {PendingChange::ChangeType::Modified, "modified"},
    {PendingChange::ChangeType::Deleted, "deleted"},
}};

constexpr EnumTexts<RemoteChange::ChangeType, 3> kRemoteChangeTexts = {{
    {RemoteChange::ChangeType::Pull, "pull"},
    {RemoteChange::ChangeType::Delete, "delete"},
    {RemoteChange::ChangeType::Conflict, "conflict"},
}};

// Each call gives a new upper-case UUID without braces, so two changes to the same path still get
// different ids.
QString newID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// Codes are compared exactly and by case, so "a" or "R" falls through to Modified.
PendingChange::ChangeType localChangeType(const QString& code) {
  if (code == u"A") return PendingChange::ChangeType::Added;
  if (code == u"D") return PendingChange::ChangeType::Deleted;
  return PendingChange::ChangeType::Modified;  // "M" and anything unknown
}

RemoteChange::ChangeType remoteChangeType(const QString& code) {
  if (code == u"RD") return RemoteChange::ChangeType::Delete;
  if (code == u"C") return RemoteChange::ChangeType::Conflict;
  return RemoteChange::ChangeType::Pull;  // "P" and anything unknown
}

// {path, change} pairs of a list of change objects; elements missing either are skipped.
QList<std::pair<QString, QString>> changePairs(const QJsonObject& object) {
  QList<std::pair<QString, QString>> pairs;
  // A missing "changes" key, or one the field reader rejects (the tests show that a list holding a
  // non-object element adds nothing), counts as an empty list.
  for (const QJsonObject& item :
       objectListField(object, QStringLiteral("changes")).value_or(QList<QJsonObject>{})) {
    auto path = textField(item, QStringLiteral("path"));
    auto change = textField(item, QStringLiteral("change"));
    if (path && change) pairs.append({*path, *change});
  }
  return pairs;
}

RemoteStatusInfo remoteStatus(const QJsonObject& remote) {
  // Counts that are missing or not integers come out as 0, as the tests expect from intField.
  RemoteStatusInfo info{
      .toPull = intField(remote, QStringLiteral("toPull")),
      .toDelete = intField(remote, QStringLiteral("toDelete")),
      .conflicts = intField(remote, QStringLiteral("conflicts")),
  };
  for (const auto& [path, code] : changePairs(remote)) {
    // Both the id and the path are the file path, so remote changes are keyed by path.
    info.changes.append({path, path, remoteChangeType(code)});
  }
  return info;
}

// `key` is converted as Latin-1 text; paths are appended in list order, each with its own new id.
void appendChanges(QList<SyncFileChange>& changes, const QJsonObject& event, const char* key,
                   SyncFileChange::Action action) {
  for (const QString& path :
       textListField(event, QString::fromLatin1(key)).value_or(QStringList{})) {
    changes.append({newID(), path, action});
  }
}

}  // namespace

QString toText(SyncFileChange::Action action) { return textOf(kActionTexts, action); }

std::optional<SyncFileChange::Action> syncFileActionFromText(const QString& text) {
  return valueOf(kActionTexts, text);
}

QString toText(PendingChange::ChangeType type) { return textOf(kPendingChangeTexts, type); }

std::optional<PendingChange::ChangeType> pendingChangeTypeFromText(const QString& text) {
  return valueOf(kPendingChangeTexts, text);
}

QString toText(RemoteChange::ChangeType type) { return textOf(kRemoteChangeTexts, type); }

std::optional<RemoteChange::ChangeType> remoteChangeTypeFromText(const QString& text) {
  return valueOf(kRemoteChangeTexts, text);
}

QString summary(const SyncResult& result) {
  // An error wins even when the counts are non-zero.
  if (result.error) return QStringLiteral("Sync failed: ") + *result.error;
  QStringList parts;
  // Parts always follow the order pushed, pulled, deleted; for example pushed 4 and deleted 1
  // gives "4 pushed, 1 deleted".
  if (result.pushed >= 1) parts << QStringLiteral("%1 pushed").arg(result.pushed);
  if (result.pulled >= 1) parts << QStringLiteral("%1 pulled").arg(result.pulled);
  if (result.deleted >= 1) parts << QStringLiteral("%1 deleted").arg(result.deleted);
  if (parts.isEmpty()) return QStringLiteral("Everything up to date");
  return parts.join(QStringLiteral(", "));
}

std::optional<QJsonObject> parseEventLine(const QString& line) {
  std::optional<QJsonObject> object = parseJSONObject(line);
  // A valid object whose "type" is not text, such as a number, is dropped like any non-JSON line.
  if (!object || !textField(*object, QStringLiteral("type"))) return std::nullopt;
  return object;
}

QList<QJsonObject> parseEventLines(const QString& output) {
  QList<QJsonObject> events;
  // Splitting happens at line feeds only; trimming then removes the "\r" of CRLF endings and any
  // surrounding spaces, and blank or non-JSON lines are skipped.
  for (const QString& piece : output.split(u'\n')) {
    QString line = piece.trimmed();
    if (line.isEmpty()) continue;
    if (auto event = parseEventLine(line)) events.append(*event);
  }
  return events;
}

StatusReport parseStatus(const QString& output, bool withRemote) {
  StatusReport report;
  for (const QJsonObject& event : parseEventLines(output)) {
    const std::optional<QString> type = textField(event, QStringLiteral("type"));
    // Only this exact warning text sets the flag, and only when the remote check was requested;
    // other "Remote check skipped" warnings leave it false.
    if (withRemote && type == QStringLiteral("warn") &&
        textField(event, QStringLiteral("message")) ==
            QStringLiteral("Remote check skipped: network error")) {
      report.remoteUnreachable = true;
    }
    // Changes from every "status" event are appended in turn, so later events add to the list and
    // never replace it.
    if (type != QStringLiteral("status")) continue;
    for (const auto& [path, code] : changePairs(event)) {
      report.changes.append({path, path, localChangeType(code)});
    }
    QJsonValue remote = event.value(QStringLiteral("remote"));
    // Each later event with a remote object overwrites the earlier one, so the last one wins; a
    // null or missing "remote" leaves any earlier value in place.
    if (withRemote && remote.isObject()) report.remote = remoteStatus(remote.toObject());
  }
  return report;
}

SyncResult parseComplete(const QJsonObject& event) {
  // Missing count keys add 0, so the three delete counts can be summed whatever mix kiv sends.
  SyncResult result{
      .pushed = intField(event, QStringLiteral("pushed")),
      .pulled = intField(event, QStringLiteral("pulled")),
      .deleted = intField(event, QStringLiteral("deletedServer")) +
                 intField(event, QStringLiteral("deletedLocal")) +
                 intField(event, QStringLiteral("deleted")),
  };
  using Action = SyncFileChange::Action;
  // The list order comes from this call order (pushed, pulled, deleted, server-deleted, locally
  // deleted), not from key order in the JSON.
  appendChanges(result.fileChanges, event, "pushedFiles", Action::Pushed);
  appendChanges(result.fileChanges, event, "pulledFiles", Action::Pulled);
  appendChanges(result.fileChanges, event, "deletedFiles", Action::Deleted);
  appendChanges(result.fileChanges, event, "deletedServerFiles", Action::Deleted);
  appendChanges(result.fileChanges, event, "deletedLocalFiles", Action::Deleted);
  return result;
}

std::optional<ConflictRename> parseConflictRename(const QJsonObject& event) {
  // A missing key and an empty string are treated the same: either one means there is no rename.
  QString original = textField(event, QStringLiteral("file")).value_or(QString());
  QString renamedTo = textField(event, QStringLiteral("renamedTo")).value_or(QString());
  if (original.isEmpty() || renamedTo.isEmpty()) return std::nullopt;
  return ConflictRename{newID(), original, renamedTo};
}

std::optional<SyncPreview> parsePlan(const QString& output) {
  // Returns at the first "plan" event, so any later plans are ignored.
  for (const QJsonObject& event : parseEventLines(output)) {
    if (textField(event, QStringLiteral("type")) != QStringLiteral("plan")) continue;
    return SyncPreview{
        .toPush = intField(event, QStringLiteral("toPush")),
        .toPull = intField(event, QStringLiteral("toPull")),
        .toDeleteServer = intField(event, QStringLiteral("toDeleteServer")),
        .toDeleteLocal = intField(event, QStringLiteral("toDeleteLocal")),
        .conflicts = intField(event, QStringLiteral("conflicts")),
        .conflictFiles =
            textListField(event, QStringLiteral("conflictFiles")).value_or(QStringList{}),
    };
  }
  // Reached when no event had type "plan", including when the output is empty.
  return std::nullopt;
}

}  // namespace kiv::tray
