/*
 * Builds an add-repo model wired to a running coordinator. It passes the coordinator's repo CLI,
 * the ids of repos its engines already sync, the ~/Kiv root, a fresh config reader and the
 * bookmarks. Binding is handed back through a callback, so the model holds no coordinator
 * reference.
 */
#include "app/shell/AddRepoFactory.h"

#include <QDir>
#include <QPointer>
#include <QSet>

#include "bindings/FolderConfigReader.h"

namespace kiv::tray {

AddRepoModel* makeAddRepoModel(SyncCoordinator& coordinator,
                               std::shared_ptr<const Bookmarks> bookmarks, QObject* parent) {
  // The bound set is a snapshot taken now; repos bound after the model is made are not in it.
  QSet<QString> bound;
  for (const SyncEngine* engine : coordinator.engines()) bound.insert(engine->repoId());
  // The QPointer turns to null if the coordinator is destroyed, so a late completion is dropped
  // instead of calling into a freed object.
  QPointer<SyncCoordinator> target(&coordinator);
  AddRepoModel::Options options{
      .repoCLI = coordinator.repoCLI(),
      .boundRepoIds = bound,
      .defaultFolderRoot = QDir::home().filePath(QStringLiteral("Kiv")),
      .fixedFolderOverride = std::nullopt,
      .configReader = std::make_shared<FolderConfigReader>(),
      .bookmarks = std::move(bookmarks),
      .onBound =
          [target](const RepoInfo& repo, const QString& path,
                   const std::optional<QByteArray>& mark) {
            if (target) target->bind(repo, path, mark);
          },
  };
  return new AddRepoModel(std::move(options), parent);
}

}  // namespace kiv::tray
