// The persisted list of bindings, with the one-time migration from the single-folder layout.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

#include "bindings/FolderConfigReader.h"
#include "bindings/RepoBinding.h"

namespace kiv::tray {

// Every failure is silent: an unreadable list loads as empty (and the next save replaces it).
// Use it on the main thread.
class BindingStore {
 public:
  BindingStore(std::shared_ptr<QSettings> defaults,
               std::shared_ptr<const FolderConfigReading> configReader);

  QList<RepoBinding> load() const;
  void save(const QList<RepoBinding>& bindings);

  // Runs once per settings store (the flag "kiv.repoBindings.migrated" is set first): when no
  // binding exists yet and a legacy folder is given, stores one binding for it, identified by
  // the folder's .kiv/config or, without one, marked for re-linking. Returns the list to use.
  QList<RepoBinding> migrateIfNeeded(const std::optional<QString>& legacyFolderPath,
                                     const std::optional<QByteArray>& legacyBookmark);

 private:
  std::shared_ptr<QSettings> defaults_;
  std::shared_ptr<const FolderConfigReading> configReader_;
};

}  // namespace kiv::tray
