// The objects the QML views call into besides the logic's models: the popover's five menu
// actions, and the desktop services (revealing folders, picking a folder). Both only announce or
// delegate, so tests can watch what a click asked for without a desktop.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

namespace kiv::tray {

class PopoverActions : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE void signIn() { emit signInRequested(); }
  Q_INVOKABLE void addRepo() { emit addRepoRequested(); }
  Q_INVOKABLE void signOut() { emit signOutRequested(); }
  Q_INVOKABLE void checkForUpdates() { emit checkForUpdatesRequested(); }
  Q_INVOKABLE void quit() { emit quitRequested(); }

 signals:
  void signInRequested();
  void addRepoRequested();
  void signOutRequested();
  void checkForUpdatesRequested();
  void quitRequested();
};

class DesktopActions : public QObject {
  Q_OBJECT

 public:
  // Shows a folder picker with `message`; "" when the user cancelled.
  using FolderChooser = std::function<QString(const QString& message)>;

  // Without a chooser, the system's folder dialog is used.
  explicit DesktopActions(QObject* parent = nullptr, FolderChooser chooser = {});

  // A file-manager window at the folder.
  Q_INVOKABLE void revealFolder(const QUrl& folder);
  // A file-manager window at the parent directory of `path` inside `folder`.
  Q_INVOKABLE void revealFile(const QUrl& folder, const QString& path);
  Q_INVOKABLE QString chooseFolder(const QString& message);

 signals:
  // The location to open; the shell hands it to the desktop.
  void openRequested(const QUrl& location);

 private:
  FolderChooser chooser_;
};

}  // namespace kiv::tray
