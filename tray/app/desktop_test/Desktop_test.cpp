// The tray on a real X desktop: the status icon sits in a system tray, and every step is a
// pointer click or typed text sent through the X server, against the real kiv and kiv-server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <memory>

#include "app/desktop_test/DesktopSession.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/SingleInstance.h"
#include "app/views/SymbolIcons.h"
#include "app/views_test/ViewTestSupport.h"
#include "support/relay.h"
#include "support/server_harness.h"

namespace kiv::tray::testing {
namespace {

constexpr int kStepMs = 20000;

// The visible window titled `title`, if any.
QQuickWindow* shownWindow(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    if (quick && quick->isVisible() && quick->title() == title) return quick;
  }
  return nullptr;
}

QQuickWindow* waitForWindow(const QString& title) {
  QQuickWindow* found = nullptr;
  (void)QTest::qWaitFor([&] { return (found = shownWindow(title)) != nullptr; }, kStepMs);
  return found;
}

bool waitUntilShown(QQuickWindow* window, const QString& name) {
  return QTest::qWaitFor([&] { return isShown(window, name); }, kStepMs);
}

// Clicks the middle of a shown item through the X server.
bool clickItem(QQuickWindow* window, const QString& name) {
  if (!waitUntilShown(window, name)) return false;
  settle();
  QQuickItem* item = findItem(window, name);
  const QPoint at = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  if (!clickAt(at)) return false;
  settle();
  return true;
}

// The whole screen (tray and windows alike), or the part of it around `crop`.
void saveScreen(const QString& name, QRect crop = {}) {
  settle();
  QTest::qWait(200);  // the X server's copy of freshly drawn windows
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  if (!crop.isEmpty()) shot = shot.copy(crop);
  shot.save(screenshotPath(name));
}

// Whether the tray icon shows our picture of `symbol`.
bool showsSymbol(const QSystemTrayIcon* icon, const QString& symbol) {
  const QSize size(22, 22);
  const QImage shown = icon->icon().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage wanted =
      statusIcon(symbol).pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
  return !wanted.isNull() && shown == wanted;
}

// The tray's message balloons stay for some seconds, over the popover's header: the shots of a
// state want the popover itself.
void dismissBalloons() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->inherits("QBalloonTip")) widget->hide();
  }
}

// Writes `bytes` of `text` repeated to `path`.
bool writeFile(const QString& path, const QByteArray& text, qint64 bytes = 0) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  QByteArray data = text;
  while (data.size() < bytes) data += text;
  return file.write(data) == data.size();
}

// The kiv:// link of the last sign-in mail the server wrote for `email`.
QString linkFromOutbox(const std::string& dataDir, const QString& email) {
  QFile outbox(QString::fromStdString(dataDir + "/outbox.log"));
  if (!outbox.open(QIODevice::ReadOnly)) return {};
  QString link;
  static const QRegularExpression line(QStringLiteral(R"( to=(\S+) link=(kiv://\S+))"));
  for (const QString& text : QString::fromUtf8(outbox.readAll()).split(u'\n')) {
    const QRegularExpressionMatch match = line.match(text);
    if (match.hasMatch() && match.captured(1) == email) link = match.captured(2);
  }
  return link;
}

// A kiv-server whose sign-in mails go to its outbox, as they would go to the user's mail, and
// which stores at most kQuotaBytes for each user. The tray reaches it through a relay the test
// can hold or close.
class DesktopFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kQuotaBytes = 256 * 1024;

  void SetUp() override {
    if (!desktopSkipReason().empty())
      GTEST_SKIP() << "desktop test skipped: " << desktopSkipReason();
    auto server = testsupport::ServerHarness::Start({.DevLogin = false, .QuotaBytes = kQuotaBytes});
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(relay_.start(server_->BaseURL()));
    qputenv("KIV_SERVER", QByteArray::fromStdString(relay_.baseURL()));
  }
  void TearDown() override {
    qunsetenv("KIV_SERVER");
    relay_.close();
  }

  std::unique_ptr<testsupport::ServerHarness> server_;
  testsupport::ServerRelay relay_;
};

// The display as it comes up, without a system tray, as on a desktop that has none. Once this
// process has seen trayer's tray, Qt goes on reporting it after trayer ends, so these tests come
// first in the file (ctest runs each test in a process of its own anyway).
class DesktopWithoutTrayTest : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(desktopSession()->hasTray()) << "a test with a tray ran first in this process";
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  }
};

// trayer as the system tray, docked at the top right of the screen.
class DesktopTest : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!desktopSession()->startTray())
      GTEST_SKIP() << "desktop test skipped: trayer did not start";
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000))
      GTEST_SKIP() << "desktop test skipped: trayer started but no system tray appeared";
  }
};

// Without a tray the popover is an ordinary window. Once the user closes it, launching KivTray
// again is the way back: that launch exits and the running tray shows its window.
TEST_F(DesktopWithoutTrayTest, ASecondLaunchBringsTheClosedWindowBack) {
  SingleInstance instance(defaultInstanceName());
  ASSERT_FALSE(instance.handOver({})) << "another tray answers on this test's private socket";
  AppDelegate delegate;
  delegate.serve(instance);
  delegate.launch(QSystemTrayIcon::isSystemTrayAvailable());  // as KivTray's main does
  EXPECT_EQ(delegate.findChild<QSystemTrayIcon*>(), nullptr);

  QQuickWindow* popover = waitForWindow(QStringLiteral("Kiv"));
  ASSERT_NE(popover, nullptr) << "no window at launch without a tray";
  ASSERT_TRUE(waitUntilShown(popover, QStringLiteral("signedOutPanel")));

  for (int relaunch = 1; relaunch <= 2; ++relaunch) {
    SCOPED_TRACE(relaunch);
    popover->close();  // what the window's close button does
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return shownWindow(QStringLiteral("Kiv")) == nullptr; }, kStepMs));

    QProcess second;
    second.start(QStringLiteral(KIVTRAY_BINARY), QStringList{});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, kStepMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    QQuickWindow* back = waitForWindow(QStringLiteral("Kiv"));
    ASSERT_EQ(back, popover) << "the second launch did not bring the window back";
    ASSERT_TRUE(waitUntilShown(popover, QStringLiteral("signedOutPanel")));
  }
  saveScreen(QStringLiteral("desktop-no-tray-relaunch"));

  // A wrong token: kiv's explanation is shown once and in full.
  ASSERT_TRUE(clickItem(popover, QStringLiteral("signInButton")));
  QQuickWindow* signIn = waitForWindow(QStringLiteral("Sign In to Kiv"));
  ASSERT_NE(signIn, nullptr);
  ASSERT_TRUE(clickItem(signIn, QStringLiteral("tokenField")));
  ASSERT_TRUE(typeText(QStringLiteral("not-a-real-token")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(signIn, QStringLiteral("tokenField")) == "not-a-real-token"; }, kStepMs));
  ASSERT_TRUE(clickItem(signIn, QStringLiteral("verifyButton")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(signIn, QStringLiteral("statusLabel")).startsWith("Verification"); },
      kStepMs));
  const QString status = textOf(signIn, QStringLiteral("statusLabel"));
  EXPECT_TRUE(status.startsWith(QStringLiteral("Verification failed: API error ")))
      << status.toStdString();
  EXPECT_EQ(status.count(QStringLiteral("Verification failed")), 1) << status.toStdString();
  QQuickItem* label = findItem(signIn, QStringLiteral("statusLabel"));
  EXPECT_FALSE(label->property("truncated").toBool());
  EXPECT_LE(label->y() + label->height(), signIn->height());
  saveScreen(QStringLiteral("desktop-sign-in-error"),
             signIn->frameGeometry().adjusted(-8, -8, 8, 8));
}

TEST_F(DesktopTest, SignInAddARepoChangeAFileAndSyncFromThePopover) {
  SingleInstance instance(defaultInstanceName());
  ASSERT_FALSE(instance.handOver({})) << "another tray answers on this test's private socket";
  AppDelegate delegate;
  delegate.serve(instance);
  delegate.launch(true);

  // The status icon docks in the tray.
  auto* icon = delegate.findChild<QSystemTrayIcon*>(QStringLiteral("kivStatusItem"));
  ASSERT_NE(icon, nullptr);
  // Docked means placed by the tray (at the screen's top right), not the icon's first geometry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return icon->geometry().left() > 640; }, kStepMs))
      << "the icon never docked in the tray";
  const QRect iconArea = icon->geometry();
  // The icon as it shows in each state this run reaches, once it shows our picture of `symbol`.
  auto saveIcon = [&](const char* state, const QString& symbol) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return showsSymbol(icon, symbol); }, kStepMs))
        << "the icon does not show " << state;
    saveScreen(QStringLiteral("desktop-tray-icon-") + QLatin1String(state),
               icon->geometry().adjusted(-40, -4, 4, 4));
  };

  saveIcon("signed-out", QStringLiteral("person.crop.circle.badge.xmark"));

  auto openPopover = [&]() -> QQuickWindow* {
    if (QQuickWindow* shown = shownWindow(QStringLiteral("Kiv"))) return shown;
    if (!clickAt(icon->geometry().center())) return nullptr;
    return waitForWindow(QStringLiteral("Kiv"));
  };

  // Signed out: the popover opens under the icon with the sign-in panel.
  QQuickWindow* popover = openPopover();
  ASSERT_NE(popover, nullptr) << "clicking the tray icon did not open the popover";
  ASSERT_TRUE(waitUntilShown(popover, QStringLiteral("signedOutPanel")));
  EXPECT_LE(std::abs(popover->geometry().center().x() - iconArea.center().x()), 200);
  EXPECT_GE(popover->geometry().top(), iconArea.bottom());
  saveScreen(QStringLiteral("desktop-1-signed-out"));

  // Sign in: ask for a link by mail, then open the mailed link, which launches KivTray a second
  // time; that launch hands the link to this instance and exits.
  ASSERT_TRUE(clickItem(popover, QStringLiteral("signInButton")));
  QQuickWindow* signIn = waitForWindow(QStringLiteral("Sign In to Kiv"));
  ASSERT_NE(signIn, nullptr);
  EXPECT_FALSE(popover->isVisible()) << "the popover stays open over the sign-in window";
  ASSERT_TRUE(clickItem(signIn, QStringLiteral("emailField")));
  const QString email = QStringLiteral("ada@example.org");
  ASSERT_TRUE(typeText(email));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return findItem(signIn, QStringLiteral("emailField"))->property("text") == email; },
      kStepMs))
      << "typed text did not reach the e-mail field";
  ASSERT_TRUE(clickItem(signIn, QStringLiteral("sendButton")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(signIn, QStringLiteral("statusLabel")) == "Check your email!"; },
      kStepMs))
      << textOf(signIn, QStringLiteral("statusLabel")).toStdString();
  saveScreen(QStringLiteral("desktop-2-sign-in"));
  const QString link = linkFromOutbox(server_->DataDir(), email);
  ASSERT_TRUE(link.startsWith(QStringLiteral("kiv://verify?token="))) << link.toStdString();

  QProcess second;
  second.start(QStringLiteral(KIVTRAY_BINARY), {link});
  ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, kStepMs));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

  // The link signs in without the window, which says so and closes: it must not go on asking
  // for a token (or showing an older failure).
  EXPECT_TRUE(QTest::qWaitFor([&] { return !signIn->isVisible(); }, kStepMs));
  EXPECT_EQ(textOf(signIn, QStringLiteral("statusLabel")), "Signed in!");
  popover = openPopover();
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(waitUntilShown(popover, QStringLiteral("signedInPanel")));
  ASSERT_TRUE(waitUntilShown(popover, QStringLiteral("noReposState")));
  EXPECT_EQ(textOf(popover, QStringLiteral("headerUserName")), email);
  saveIcon("no-repos", QStringLiteral("folder.badge.questionmark"));

  // Add a repo: a new one, in the proposed folder.
  ASSERT_TRUE(clickItem(popover, QStringLiteral("addRepoButton")));
  QQuickWindow* addRepo = waitForWindow(QStringLiteral("Add Repo"));
  ASSERT_NE(addRepo, nullptr);
  ASSERT_TRUE(clickItem(addRepo, QStringLiteral("addRepoNameField")));
  ASSERT_TRUE(typeText(QStringLiteral("Desk Notes")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return findItem(addRepo, QStringLiteral("addRepoCreateButton"))->isEnabled(); },
      kStepMs));
  ASSERT_TRUE(clickItem(addRepo, QStringLiteral("addRepoCreateButton")));
  ASSERT_TRUE(waitUntilShown(addRepo, QStringLiteral("addRepoUseFolder")))
      << textOf(addRepo, QStringLiteral("addRepoError")).toStdString();
  QString folder = textOf(addRepo, QStringLiteral("addRepoProposedFolder"));
  if (folder.startsWith(u'~')) folder = QDir::homePath() + folder.mid(1);
  ASSERT_TRUE(QDir::isAbsolutePath(folder)) << folder.toStdString();
  saveScreen(QStringLiteral("desktop-3-add-repo-folder"));
  ASSERT_TRUE(clickItem(addRepo, QStringLiteral("addRepoUseFolder")));
  ASSERT_TRUE(waitUntilShown(addRepo, QStringLiteral("addRepoDone")))
      << textOf(addRepo, QStringLiteral("addRepoError")).toStdString();
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/.kiv/config")));
  ASSERT_TRUE(clickItem(addRepo, QStringLiteral("addRepoCancel")));

  // Change a file: the row shows it as pending.
  {
    QFile file(folder + QStringLiteral("/hello.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello from the desktop\n");
  }
  const QString slug = QStringLiteral("desk-notes");
  popover = openPopover();
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(clickItem(popover, QStringLiteral("expand_") + slug))
      << "no pending changes shown: " << textOf(popover, "repoStatus_" + slug).toStdString();
  ASSERT_TRUE(waitUntilShown(popover, QStringLiteral("changes_") + slug));
  saveScreen(QStringLiteral("desktop-4-pending-changes"));

  // Sync from the popover: the row returns to "Up to date" and the file is published.
  ASSERT_TRUE(clickItem(popover, QStringLiteral("syncButton_") + slug));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(popover, QStringLiteral("repoStatus_") + slug) == "Up to date"; },
      kStepMs))
      << textOf(popover, QStringLiteral("repoStatus_") + slug).toStdString();
  EXPECT_FALSE(isShown(popover, QStringLiteral("expand_") + slug));
  saveScreen(QStringLiteral("desktop-5-up-to-date"));
  saveIcon("up-to-date", QStringLiteral("checkmark.circle"));

  httplib::Client web(server_->BaseURL());
  auto page = web.Get("/r/" + slug.toStdString() + "/hello.txt");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "hello from the desktop\n");

  // Sixty new files: the open list shows fifty and counts the rest.
  for (int i = 0; i < 60; ++i) {
    QFile file(folder + QStringLiteral("/batch/file-%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/batch")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("batch\n");
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(popover, QStringLiteral("repoStatus_") + slug) == "60 local changes"; },
      kStepMs))
      << textOf(popover, QStringLiteral("repoStatus_") + slug).toStdString();
  if (!isShown(popover, QStringLiteral("changes_") + slug)) {
    ASSERT_TRUE(clickItem(popover, QStringLiteral("expand_") + slug));
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(popover, QStringLiteral("moreChanges_") + slug) == "and 10 more..."; },
      kStepMs));
  EXPECT_EQ(textOf(popover, QStringLiteral("changesHeader_") + slug), "Changes (60)");
  // The wheel over the list scrolls down to the line that counts the rest.
  QQuickItem* list = findItem(popover, QStringLiteral("changeList_") + slug);
  QQuickItem* more = findItem(popover, QStringLiteral("moreChanges_") + slug);
  ASSERT_TRUE(list && more);
  auto showsMore = [&] {
    const QRectF inList = more->mapRectToItem(list, QRectF(0, 0, more->width(), more->height()));
    // Scrolled (its rows are laid out by then), at its end, and at rest.
    return list->property("contentY").toReal() > 0 && list->property("atYEnd").toBool() &&
           !list->property("moving").toBool() &&
           QRectF(0, 0, list->width(), list->height()).contains(inList);
  };
  const QPoint over = list->mapToGlobal(QPointF(list->width() / 2, list->height() / 2)).toPoint();
  ASSERT_TRUE(xdotool({"mousemove", QString::number(over.x()), QString::number(over.y())}));
  ASSERT_TRUE(xdotool({"click", "--repeat", "80", "--delay", "10", "5"}));
  EXPECT_TRUE(QTest::qWaitFor(showsMore, kStepMs)) << "the list did not scroll to its end";
  saveScreen(QStringLiteral("desktop-6-long-pending-list"));
  EXPECT_TRUE(showsMore())
      << "the list moved while the shot was taken: contentY " << list->property("contentY").toReal()
      << " of " << list->property("contentHeight").toReal() << ", height " << list->height()
      << ", moving " << list->property("moving").toBool() << ", more at "
      << more->mapRectToItem(list, QRectF(0, 0, more->width(), more->height())).y();

  // The relay holds the server's answers back, so the sync is still running when the shots are
  // taken, however fast the machine.
  relay_.hold();
  ASSERT_TRUE(clickItem(popover, QStringLiteral("syncButton_") + slug));
  const QString syncing = QStringLiteral("arrow.triangle.2.circlepath");
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsSymbol(icon, syncing); }, kStepMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(popover, QStringLiteral("headerStatus")) == "Syncing..."; }, kStepMs));
  saveIcon("syncing", syncing);
  saveScreen(QStringLiteral("desktop-7-syncing"));
  EXPECT_TRUE(showsSymbol(icon, syncing)) << "the sync ended while the shots were taken";
  relay_.release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf(popover, QStringLiteral("repoStatus_") + slug) == "Up to date"; },
      kStepMs))
      << textOf(popover, QStringLiteral("repoStatus_") + slug).toStdString();

  // Each failure as the icon and the popover show it, after a sync that ran into it. The icon is
  // checked before its shot is taken.
  auto syncInto = [&](const QString& file, qint64 bytes, const QString& header) {
    if (!writeFile(folder + u'/' + file, "kiv\n", bytes)) return false;
    // The row lists the new file (its list opened again if it closed).
    if (!waitUntilShown(popover, QStringLiteral("expand_") + slug)) return false;
    if (!isShown(popover, QStringLiteral("changes_") + slug) &&
        !clickItem(popover, QStringLiteral("expand_") + slug)) {
      return false;
    }
    if (!waitUntilShown(popover, QStringLiteral("change_") + file) ||
        !clickItem(popover, QStringLiteral("syncButton_") + slug)) {
      return false;
    }
    return QTest::qWaitFor(
        [&] { return textOf(popover, QStringLiteral("headerStatus")) == header; }, kStepMs);
  };

  // A failed sync: the file is bigger than the server lets the user store.
  ASSERT_TRUE(syncInto(QStringLiteral("too-big.bin"), 2 * kQuotaBytes, "A repo needs attention"))
      << textOf(popover, QStringLiteral("headerStatus")).toStdString();
  EXPECT_TRUE(textOf(popover, QStringLiteral("repoStatus_") + slug).contains("Storage full"))
      << textOf(popover, QStringLiteral("repoStatus_") + slug).toStdString();
  dismissBalloons();
  saveIcon("error", QStringLiteral("exclamationmark.triangle"));
  saveScreen(QStringLiteral("desktop-8-error"));
  ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/too-big.bin")));

  // The session token is no longer valid: kiv turns the sync away, and the popover offers to
  // sign in again.
  const QString tokenPath = QDir::homePath() + QStringLiteral("/.config/kiv/auth_token");
  ASSERT_TRUE(QFile::exists(tokenPath));
  ASSERT_TRUE(writeFile(tokenPath, "no-such-session"));
  ASSERT_TRUE(syncInto(QStringLiteral("note.txt"), 0, "Not authenticated"))
      << textOf(popover, QStringLiteral("headerStatus")).toStdString();
  EXPECT_TRUE(waitUntilShown(popover, QStringLiteral("signInAgainButton")));
  dismissBalloons();
  saveIcon("not-authenticated", QStringLiteral("person.crop.circle.badge.questionmark"));
  saveScreen(QStringLiteral("desktop-9-not-authenticated"));

  // The server stops: kiv cannot reach it and the tray shows the repo offline.
  relay_.close();
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(syncInto(QStringLiteral("note-2.txt"), 0, "Offline"))
      << textOf(popover, QStringLiteral("headerStatus")).toStdString();
  EXPECT_EQ(textOf(popover, QStringLiteral("repoStatus_") + slug), "Offline");
  dismissBalloons();
  saveIcon("offline", QStringLiteral("wifi.slash"));
  saveScreen(QStringLiteral("desktop-10-offline"));

  // A click elsewhere (here on a window the test puts up) closes the popover.
  QQuickWindow elsewhere;
  elsewhere.setTitle(QStringLiteral("Elsewhere"));
  elsewhere.setColor(Qt::darkGray);
  elsewhere.setGeometry(40, 520, 240, 160);
  elsewhere.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
  settle();
  ASSERT_TRUE(popover->isVisible()) << "showing the other window took the popover away";
  ASSERT_FALSE(elsewhere.geometry().intersects(popover->geometry()));
  ASSERT_TRUE(clickAt(elsewhere.geometry().center()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !popover->isVisible(); }, kStepMs));
}

}  // namespace
}  // namespace kiv::tray::testing
