/*
 * Keeps the binding list as one encoded blob under a single settings key, and moves the
 * single-folder layout into that list once. load and save pass through encodeBindings and
 * decodeBindings. migrateIfNeeded loads first, then sets and syncs the migrated flag, and only
 * then may build and save one binding from the legacy folder, using the config reader.
 */
#include "bindings/BindingStore.h"

#include "bindings/SettingsKeys.h"

namespace kiv::tray {
namespace {

// "/a/b/" and "/a/b" both end in "b".
QString lastPathComponent(const QString& path) {
  // Trailing slashes are chopped, but the first character is kept, so "/" stays "/"; "/legacy/My
  // Files/" becomes "/legacy/My Files" and then yields "My Files".
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(u'/')) trimmed.chop(1);
  qsizetype slash = trimmed.lastIndexOf(u'/');
  // With no slash, the whole text is the name; a one-character text such as "/" is returned as it
  // is.
  if (slash < 0 || trimmed.size() == 1) return trimmed;
  return trimmed.mid(slash + 1);
}

}  // namespace

BindingStore::BindingStore(std::shared_ptr<QSettings> defaults,
                           std::shared_ptr<const FolderConfigReading> configReader)
    : defaults_(std::move(defaults)), configReader_(std::move(configReader)) {}

QList<RepoBinding> BindingStore::load() const {
  QVariant blob = defaults_->value(QLatin1String(settings::kRepoBindings));
  // With no stored value, the result is an empty list; a blob that fails to decode also gives an
  // empty list, so a corrupt list looks the same as none.
  if (!blob.isValid()) return {};
  return decodeBindings(blob.toByteArray()).value_or(QList<RepoBinding>{});
}

void BindingStore::save(const QList<RepoBinding>& bindings) {
  defaults_->setValue(QLatin1String(settings::kRepoBindings), encodeBindings(bindings));
  defaults_->sync();
}

QList<RepoBinding> BindingStore::migrateIfNeeded(const std::optional<QString>& legacyFolderPath,
                                                 const std::optional<QByteArray>& legacyBookmark) {
  QList<RepoBinding> bindings = load();
  // The flag is checked first, so once it is set, the legacy folder is never looked at again, even
  // if the list has since become empty.
  if (defaults_->value(QLatin1String(settings::kRepoBindingsMigrated)).toBool()) return bindings;
  // The flag is written and synced before any binding is built, so the migration does not run
  // again even if the binding is never saved.
  defaults_->setValue(QLatin1String(settings::kRepoBindingsMigrated), true);
  defaults_->sync();
  if (!bindings.isEmpty() || !legacyFolderPath || legacyFolderPath->isEmpty()) return bindings;

  RepoBinding binding{.folderPath = *legacyFolderPath, .bookmark = legacyBookmark};
  // With a config, the repo id and slug come from it and the slug also becomes the display name;
  // without one, repoId and slug stay empty and the folder's last name is shown instead.
  if (std::optional<FolderIdentity> identity = configReader_->readConfig(*legacyFolderPath)) {
    binding.repoId = identity->repoId;
    binding.slug = identity->slug;
    binding.displayName = identity->slug;
  } else {
    binding.displayName = lastPathComponent(*legacyFolderPath);
    binding.needsRelink = true;
  }
  save({binding});
  return {binding};
}

}  // namespace kiv::tray
