// The tray's value records as QVariant maps, the form in which the views (QML) read them. Keys
// are the records' field names; enumerations are their texts; an absent optional is null.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "bindings/RepoBinding.h"
#include "bridge/RepoCLI.h"
#include "sync/SyncModels.h"

namespace kiv::tray {

// "idle", "syncing", "pulling", "notAuthenticated", "noFolder", "networkError", "error".
QString toText(SyncState::Kind kind);
// "waiting", "transferring", "done".
QString toText(FileTransferStatus status);
std::optional<FileTransferStatus> fileTransferStatusFromText(const QString& text);
// "pushing", "pulling".
QString toText(SyncProgress::Phase phase);

QVariantMap toVariant(const PendingChange& change);
QVariantMap toVariant(const RemoteStatusInfo& info);
QVariantMap toVariant(const SyncProgress& progress);
QVariantMap toVariant(const SyncResult& result);  // with "summary" besides the fields
QVariantMap toVariant(const ConflictRename& rename);
QVariantMap toVariant(const SyncPreview& preview);
QVariantMap toVariant(const RepoBinding& binding);  // with "id" and "hasBookmark"
QVariantMap toVariant(const RepoInfo& repo);

template <class T>
QVariantList toVariantList(const QList<T>& values) {
  QVariantList list;
  list.reserve(values.size());
  for (const T& value : values) list.append(toVariant(value));
  return list;
}

template <class T>
QVariant toVariant(const std::optional<T>& value) {
  return value ? QVariant(toVariant(*value)) : QVariant();
}

}  // namespace kiv::tray
