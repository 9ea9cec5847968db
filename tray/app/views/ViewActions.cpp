#include "app/views/ViewActions.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace kiv::tray {

DesktopActions::DesktopActions(QObject* parent, FolderChooser chooser)
    : QObject(parent), chooser_(std::move(chooser)) {
  if (!chooser_) {
    chooser_ = [](const QString& message) {
      return QFileDialog::getExistingDirectory(nullptr, message, QDir::homePath(),
                                               QFileDialog::ShowDirsOnly);
    };
  }
}

void DesktopActions::revealFolder(const QUrl& folder) {
  if (folder.isValid() && !folder.isEmpty()) emit openRequested(folder);
}

void DesktopActions::revealFile(const QUrl& folder, const QString& path) {
  if (!folder.isLocalFile()) return;
  // File managers cannot be asked portably to select a file, so open the folder that holds it.
  const QString file = QDir(folder.toLocalFile()).filePath(path);
  emit openRequested(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

QString DesktopActions::chooseFolder(const QString& message) { return chooser_(message); }

}  // namespace kiv::tray
