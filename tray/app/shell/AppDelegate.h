// The application: owns the sign-in state, the coordinator and the update check; shows the
// status icon, the popover and the sign-in and add-repo windows; starts syncing when the user is
// signed in and stops it when not.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QString>

#include "app/logic/PopoverModel.h"
#include "app/logic/StartAtLogin.h"
#include "app/logic/Updater.h"
#include "app/shell/SingleInstance.h"
#include "app/views/ViewActions.h"
#include "auth/AuthManager.h"
#include "bindings/Preferences.h"
#include "sync/SyncCoordinator.h"

class QSystemTrayIcon;

namespace kiv::tray {

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch sequence. Without a system tray the popover opens at once as an ordinary window,
  // so the application stays usable.
  void launch(bool trayAvailable);
  // A "kiv://verify?token=..." link (from the command line or a second launch); other text is
  // ignored.
  void handleLink(const QString& link);
  // Takes what later launches hand to `instance`: their links, or the request to show the
  // popover (brought back as a window where there is no tray).
  void serve(SingleInstance& instance);

 private:
  void togglePopover();
  void showPopover();
  void closePopover();
  void showAuthWindow();
  void addRepo();
  void checkForUpdates();
  void signOut();
  void quit();
  void followSignIn();
  void watchNetwork();
  void updateTrayIcon();
  void postSyncNotification(const SyncResult& result);

  Preferences preferences_;
  AuthManager auth_;
  SyncCoordinator coordinator_;
  LinuxUpdater updater_;
  PopoverModel popoverModel_;
  StatusIconModel iconModel_;
  PopoverActions actions_;
  DesktopActions desktop_;
  StartAtLogin startAtLogin_;
  QQmlApplicationEngine engine_;
  QSystemTrayIcon* trayIcon_ = nullptr;
  QPointer<QQuickWindow> popover_;
  QPointer<QQuickWindow> authWindow_;
  QPointer<QQuickWindow> addRepoWindow_;
  bool syncing_ = false;
};

}  // namespace kiv::tray
