/*
 * Wires the tray application together. The constructor builds the preferences, sign-in,
 * coordinator and view models in declaration order. launch() then connects the popover's menu
 * actions, creates the status icon when a tray exists, loads the popover and restores the sign-in.
 * Syncing follows sign-in through followSignIn, which starts or stops the coordinator only when
 * the signed-in state differs from syncing_. The popover, sign-in and add-repo windows come from
 * the one QML engine, and their QPointer fields read null once QML destroys them. Sync results
 * reach the user as tray notifications, and network reachability is passed on to the coordinator.
 */
#include "app/shell/AppDelegate.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QNetworkInformation>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/logic/SignInModel.h"
#include "app/logic/StatusTexts.h"
#include "app/shell/AddRepoFactory.h"
#include "app/views/SymbolIcons.h"
#include "app/views/ViewEngine.h"
#include "bindings/BindingStore.h"
#include "bindings/FolderConfigReader.h"
#include "bridge/CLIAuth.h"
#include "bridge/CLIRunner.h"
#include "bridge/RepoCLI.h"

namespace kiv::tray {
namespace {

// Ours for every symbol the status item shows; the view glyph only for one we lack.
QIcon trayIconFor(const QString& symbol) {
  // Status icons are drawn untinted in their own colours. The fallback is a 22-pixel gray glyph,
  // one of the sizes statusIcon renders.
  QIcon icon = statusIcon(symbol);
  return icon.isNull() ? QIcon(symbolPixmap(symbol, 22, Qt::gray)) : icon;
}

// Showing alone does not bring a buried window forward, so it is also raised and asked for
// keyboard focus.
void bringToFront(QQuickWindow* window) {
  window->show();
  window->raise();
  window->requestActivate();
}

// Centres on the screen's available area, which excludes panels. A 1920x1080 area at 0,0 has
// centre (959,539), so a 400x300 window goes to (759,389). Without a screen the position is left
// as it was.
void centre(QQuickWindow* window) {
  if (QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
}

}  // namespace

// Members are built in declaration order. preferences_ exists before auth_ and coordinator_ read
// it, and the two models take the addresses of auth_ and coordinator_ once both are built. engine_
// is declared after every object the views receive, so it is destroyed before them.
AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent),
      preferences_(openDefaultSettings()),
      auth_(std::make_shared<CLIAuth>(defaultServerURL()), preferences_, defaultLegacyTokenPath()),
      coordinator_(
          BindingStore(preferences_.sharedDefaults(), std::make_shared<FolderConfigReader>()),
          std::make_shared<RepoCLI>(defaultServerURL()), preferences_, defaultServerURL()),
      updater_(QStringLiteral(KIV_TRAY_VERSION)),
      popoverModel_(&auth_, &coordinator_),
      iconModel_(&coordinator_, &auth_),
      startAtLogin_(StartAtLogin::defaultDirectory(), QCoreApplication::applicationFilePath()) {
  // registerViewTypes guards itself, so calling it from each delegate registers the types only
  // once.
  registerViewTypes();
  prepareEngine(engine_);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::launch(bool trayAvailable) {
  connect(&actions_, &PopoverActions::signInRequested, this, &AppDelegate::showAuthWindow);
  connect(&actions_, &PopoverActions::addRepoRequested, this, &AppDelegate::addRepo);
  connect(&actions_, &PopoverActions::signOutRequested, this, &AppDelegate::signOut);
  connect(&actions_, &PopoverActions::checkForUpdatesRequested, this,
          &AppDelegate::checkForUpdates);
  connect(&actions_, &PopoverActions::quitRequested, this, &AppDelegate::quit);
  connect(&desktop_, &DesktopActions::openRequested, this,
          [](const QUrl& location) { QDesktopServices::openUrl(location); });
  connect(&updater_, &LinuxUpdater::checked, this, [](const QString& message) {
    QMessageBox::information(nullptr, QStringLiteral("Software Update"), message);
  });

  if (trayAvailable) {
    // The first icon is read from the model here; later changes arrive through symbolChanged.
    trayIcon_ = new QSystemTrayIcon(trayIconFor(iconModel_.symbol()), this);
    trayIcon_->setToolTip(QStringLiteral("Kiv"));
    trayIcon_->setObjectName(QStringLiteral("kivStatusItem"));
    // A left click (Trigger) and a right click (Context) both toggle the popover; double and
    // middle clicks do nothing.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](auto reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePopover();
    });
    connect(&iconModel_, &StatusIconModel::symbolChanged, this, &AppDelegate::updateTrayIcon);
    trayIcon_->show();
  }
  // asPopup is true only when there is a tray icon to hang the popover from.
  popover_ = loadWindow(engine_, QStringLiteral("Popover"),
                        {{"auth", QVariant::fromValue<QObject*>(&auth_)},
                         {"popover", QVariant::fromValue<QObject*>(&popoverModel_)},
                         {"actions", QVariant::fromValue<QObject*>(&actions_)},
                         {"desktop", QVariant::fromValue<QObject*>(&desktop_)},
                         {"startAtLogin", QVariant::fromValue<QObject*>(&startAtLogin_)},
                         {"asPopup", trayAvailable}});

  // Connected before restoreSignIn below, so a sign-in restored at launch reaches followSignIn and
  // starts syncing.
  connect(&auth_, &AuthManager::isAuthenticatedChanged, this, &AppDelegate::followSignIn);
  // Signing in again as the same user changes no state; repos that kiv turned away resume.
  connect(&auth_, &AuthManager::signInConfirmed, this, [this] {
    if (syncing_) coordinator_.resumeAfterSignIn();
  });
  coordinator_.stopAll();  // the initial "signed out", as the subscription would deliver it
  // The callback holds a QPointer, so a sync that finishes after the delegate is gone posts
  // nothing.
  coordinator_.setOnAnySyncComplete([self = QPointer(this)](const SyncResult& result) {
    if (self) self->postSyncNotification(result);
  });
  // Called before restoreSignIn, so the reachability known at launch is already passed on when
  // syncing can start.
  watchNetwork();
  auth_.restoreSignIn();
  // With no icon to click, the popover is shown now as an ordinary window.
  if (!trayAvailable) showPopover();
}

// When the machine's network comes back, every repo checks its server at once instead of at its
// next background check. Without a reachability backend (no NetworkManager on the bus, say) only
// the periodic checks run.
void AppDelegate::watchNetwork() {
  // When no backend offering reachability loads, setNetworkOnline is never called from here.
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return;
  }
  QNetworkInformation* network = QNetworkInformation::instance();
  auto online = [](QNetworkInformation::Reachability reachability) {
    return reachability == QNetworkInformation::Reachability::Online;
  };
  // The current state is pushed once; after that only changes arrive. Only Online counts as
  // online, so Local, Site, Disconnected and Unknown all count as offline.
  coordinator_.setNetworkOnline(online(network->reachability()));
  connect(network, &QNetworkInformation::reachabilityChanged, this,
          [this, online](QNetworkInformation::Reachability now) {
            coordinator_.setNetworkOnline(online(now));
          });
}

void AppDelegate::followSignIn() {
  const bool signedIn = auth_.isAuthenticated();
  // Comparing with syncing_ means a repeated signal with the same value neither starts nor stops
  // anything. The icon is refreshed in every case.
  if (signedIn != syncing_) {
    syncing_ = signedIn;
    signedIn ? coordinator_.start() : coordinator_.stopAll();
  }
  iconModel_.refresh();
}

void AppDelegate::updateTrayIcon() {
  if (trayIcon_) trayIcon_->setIcon(trayIconFor(iconModel_.symbol()));
}

void AppDelegate::togglePopover() {
  if (popover_ && popover_->isVisible()) {
    closePopover();
    return;
  }
  showPopover();
}

void AppDelegate::showPopover() {
  if (!popover_) return;
  // Only a tray icon gives a place to anchor to; without one the window stays where it is.
  if (trayIcon_) {
    // Under the icon, kept on the icon's screen.
    const QRect icon = trayIcon_->geometry();
    // Example: an icon at x 1000..1021, y 0..21 and a 300x400 popover give (1010-150, 21+4) =
    // (860, 25). In a 1920x1052 area starting at y 28, x stays 860, the bottom 425 fits, and y is
    // raised to 28.
    QPoint at(icon.center().x() - popover_->width() / 2, icon.bottom() + 4);
    if (QScreen* screen = popover_->screen()) {
      const QRect area = screen->availableGeometry();
      at.setX(qBound(area.left(), at.x(), area.right() - popover_->width()));
      // When the popover would run past the bottom of the area, it goes above the icon instead, as
      // it must for a panel at the bottom of the screen.
      if (at.y() + popover_->height() > area.bottom()) at.setY(icon.top() - popover_->height() - 4);
      at.setY(qMax(area.top(), at.y()));
    }
    popover_->setPosition(at);
  }
  bringToFront(popover_);
  // Each time the popover opens, every repo is refreshed so its rows are current.
  coordinator_.refreshAll();
}

void AppDelegate::closePopover() {
  // Without a tray the popover is the application's only window, so it is never hidden here.
  if (popover_ && trayIcon_) popover_->hide();
}

void AppDelegate::showAuthWindow() {
  closePopover();
  // The sign-in window is loaded once and reused. It is loaded again when the QPointer reads null,
  // either because QML destroyed the window or because signOut cleared it.
  if (!authWindow_) {
    auto* model = new SignInModel(&auth_);
    authWindow_ = loadWindow(engine_, QStringLiteral("SignInWindow"),
                             {{"model", QVariant::fromValue<QObject*>(model)}});
    if (!authWindow_) {
      delete model;
      return;
    }
    // Once parented to the window, the model is deleted with it; when the load fails, it is
    // deleted by hand above.
    model->setParent(authWindow_);
    centre(authWindow_);
  }
  bringToFront(authWindow_);
}

void AppDelegate::addRepo() {
  closePopover();
  // Every request makes a new model and a new window. addRepoWindow_ keeps only the latest one,
  // for signOut to close.
  AddRepoModel* model = makeAddRepoModel(coordinator_, preferences_.bookmarks());
  model->loadRepos();
  QQuickWindow* window = loadWindow(engine_, QStringLiteral("AddRepoWindow"),
                                    {{"model", QVariant::fromValue<QObject*>(model)},
                                     {"desktop", QVariant::fromValue<QObject*>(&desktop_)}});
  if (!window) {
    delete model;
    return;
  }
  model->setParent(window);
  centre(window);
  addRepoWindow_ = window;
  bringToFront(window);
}

void AppDelegate::checkForUpdates() {
  closePopover();
  updater_.checkForUpdates();
}

void AppDelegate::signOut() {
  // Syncing is stopped and syncing_ cleared here rather than left to followSignIn, so it is off
  // when this returns; followSignIn then finds no change to act on.
  auth_.signOut();
  coordinator_.stopAll();
  syncing_ = false;
  authWindow_ = nullptr;  // the next sign-in gets a fresh window
  if (addRepoWindow_) addRepoWindow_->close();
  addRepoWindow_ = nullptr;
}

void AppDelegate::quit() {
  coordinator_.stopAll();
  QCoreApplication::quit();
}

void AppDelegate::handleLink(const QString& link) {
  // Text that is not a verify link yields nothing and is dropped. Otherwise the link is parsed a
  // second time and its token is handed to verify.
  if (!verifyTokenFromLink(link)) return;
  auth_.verify(*verifyTokenFromLink(link));
}

void AppDelegate::serve(SingleInstance& instance) {
  connect(&instance, &SingleInstance::linkReceived, this, &AppDelegate::handleLink);
  // Goes to showPopover, not togglePopover, so a second launch never hides a popover that is
  // already open.
  connect(&instance, &SingleInstance::showRequested, this, &AppDelegate::showPopover);
}

void AppDelegate::postSyncNotification(const SyncResult& result) {
  // Notifications are shown through the tray icon, so without one none appear.
  if (!trayIcon_) return;
  const SyncNotification note = syncNotification(result);
  trayIcon_->showMessage(note.title, note.body, QSystemTrayIcon::Information);
}

}  // namespace kiv::tray
