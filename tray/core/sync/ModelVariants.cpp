/*
 * Gives the sync records their view forms. Three tables map enum values to the texts QML reads;
 * toText and fileTransferStatusFromText read them through textOf and valueOf. Each toVariant
 * builds a map keyed by field name, with nested records as lists of maps and absent optionals as
 * null QVariants.
 */
#include "sync/ModelVariants.h"

#include "common/EnumText.h"

namespace kiv::tray {

namespace {

// The template count must equal the number of entries; adding a Kind means adding its text here
// and raising 7.
constexpr EnumTexts<SyncState::Kind, 7> kSyncStateTexts = {{
    {SyncState::Kind::Idle, "idle"},
    {SyncState::Kind::Syncing, "syncing"},
    {SyncState::Kind::Pulling, "pulling"},
    {SyncState::Kind::NotAuthenticated, "notAuthenticated"},
    {SyncState::Kind::NoFolder, "noFolder"},
    {SyncState::Kind::NetworkError, "networkError"},
    {SyncState::Kind::Error, "error"},
}};

constexpr EnumTexts<FileTransferStatus, 3> kTransferStatusTexts = {{
    {FileTransferStatus::Waiting, "waiting"},
    {FileTransferStatus::Transferring, "transferring"},
    {FileTransferStatus::Done, "done"},
}};

constexpr EnumTexts<SyncProgress::Phase, 2> kPhaseTexts = {{
    {SyncProgress::Phase::Pushing, "pushing"},
    {SyncProgress::Phase::Pulling, "pulling"},
}};

}  // namespace

QString toText(SyncState::Kind kind) { return textOf(kSyncStateTexts, kind); }

QString toText(FileTransferStatus status) { return textOf(kTransferStatusTexts, status); }

// The only reverse lookup here; a text matches an entry only by its exact bytes.
std::optional<FileTransferStatus> fileTransferStatusFromText(const QString& text) {
  return valueOf(kTransferStatusTexts, text);
}

QString toText(SyncProgress::Phase phase) { return textOf(kPhaseTexts, phase); }

QVariantMap toVariant(const PendingChange& change) {
  // changeType is written through the toText overload for its type.
  return {{"id", change.id}, {"path", change.path}, {"changeType", toText(change.changeType)}};
}

QVariantMap toVariant(const RemoteStatusInfo& info) {
  QVariantList changes;
  for (const RemoteChange& change : info.changes) {
    // Remote changes are inlined as plain maps, the same shape as a pending change.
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
  // The "id" is derived by binding.id(); the bookmark bytes are replaced by "hasBookmark" only.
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
