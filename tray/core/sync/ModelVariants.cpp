#include "sync/ModelVariants.h"

namespace kiv::tray {

QString toText(SyncState::Kind kind) {
  switch (kind) {
    case SyncState::Kind::Idle:
      return QStringLiteral("idle");
    case SyncState::Kind::Syncing:
      return QStringLiteral("syncing");
    case SyncState::Kind::Pulling:
      return QStringLiteral("pulling");
    case SyncState::Kind::NotAuthenticated:
      return QStringLiteral("notAuthenticated");
    case SyncState::Kind::NoFolder:
      return QStringLiteral("noFolder");
    case SyncState::Kind::NetworkError:
      return QStringLiteral("networkError");
    case SyncState::Kind::Error:
      return QStringLiteral("error");
  }
  return {};
}

QString toText(FileTransferStatus status) {
  switch (status) {
    case FileTransferStatus::Waiting:
      return QStringLiteral("waiting");
    case FileTransferStatus::Transferring:
      return QStringLiteral("transferring");
    case FileTransferStatus::Done:
      return QStringLiteral("done");
  }
  return {};
}

QString toText(SyncProgress::Phase phase) {
  return phase == SyncProgress::Phase::Pulling ? QStringLiteral("pulling")
                                               : QStringLiteral("pushing");
}

QVariantMap toVariant(const PendingChange& change) {
  return {{"id", change.id}, {"path", change.path}, {"changeType", toText(change.changeType)}};
}

QVariantMap toVariant(const RemoteStatusInfo& info) {
  QVariantList changes;
  for (const RemoteChange& change : info.changes) {
    changes.append(QVariantMap{
        {"id", change.id}, {"path", change.path}, {"changeType", toText(change.changeType)}});
  }
  return {{"toPull", info.toPull},
          {"toDelete", info.toDelete},
          {"conflicts", info.conflicts},
          {"changes", changes}};
}

QVariantMap toVariant(const SyncProgress& progress) {
  return {{"totalFiles", progress.totalFiles},
          {"completedFiles", progress.completedFiles},
          {"currentFile", progress.currentFile ? QVariant(*progress.currentFile) : QVariant()},
          {"phase", toText(progress.phase)}};
}

QVariantMap toVariant(const SyncResult& result) {
  QVariantList changes;
  for (const SyncFileChange& change : result.fileChanges) {
    changes.append(
        QVariantMap{{"id", change.id}, {"path", change.path}, {"action", toText(change.action)}});
  }
  return {{"pushed", result.pushed},
          {"pulled", result.pulled},
          {"deleted", result.deleted},
          {"unchanged", result.unchanged},
          {"error", result.error ? QVariant(*result.error) : QVariant()},
          {"fileChanges", changes},
          {"summary", summary(result)}};
}

QVariantMap toVariant(const ConflictRename& rename) {
  return {{"id", rename.id}, {"original", rename.original}, {"renamedTo", rename.renamedTo}};
}

QVariantMap toVariant(const SyncPreview& preview) {
  return {{"toPush", preview.toPush},
          {"toPull", preview.toPull},
          {"toDeleteServer", preview.toDeleteServer},
          {"toDeleteLocal", preview.toDeleteLocal},
          {"conflicts", preview.conflicts},
          {"conflictFiles", preview.conflictFiles}};
}

QVariantMap toVariant(const RepoBinding& binding) {
  return {{"id", binding.id()},
          {"repoId", binding.repoId},
          {"slug", binding.slug},
          {"displayName", binding.displayName},
          {"folderPath", binding.folderPath},
          {"needsRelink", binding.needsRelink},
          {"hasBookmark", binding.bookmark.has_value()}};
}

QVariantMap toVariant(const RepoInfo& repo) {
  return {
      {"id", repo.id}, {"slug", repo.slug}, {"name", repo.name}, {"visibility", repo.visibility}};
}

}  // namespace kiv::tray
