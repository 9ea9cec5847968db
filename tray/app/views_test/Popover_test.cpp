/*
 * Drives the real Popover view through a QQmlApplicationEngine against an AuthManager on
 * ScriptedAuthCLI and a SyncCoordinator on temporary settings, with FakeKiv scripting what each
 * kiv command prints. Each test clicks items by object name and checks texts, visibility, the
 * signals of PopoverActions and DesktopActions, and the commands FakeKiv recorded. Several tests
 * measure scene positions before and after a change, checking that nothing moves under a pointer
 * still over the popover and that the layout closes up once the pointer leaves.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/logic/PopoverModel.h"
#include "app/logic/StartAtLogin.h"
#include "app/views/ViewActions.h"
#include "app/views/ViewEngine.h"
#include "app/views_test/ViewTestSupport.h"
#include "testing/Fakes.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::click;
using testing::FakeConfigReader;
using testing::FakeKiv;
using testing::isShown;
using testing::saveScreenshot;
using testing::ScriptedAuthCLI;
using testing::ScriptedRepoCLI;
using testing::textOf;
using testing::waitUntil;

// One added and one modified file. Row item names carry the path, as in mark_notes.md and
// select_notes.md.
const QString kTwoChanges =
    R"([{"path":"notes.md","change":"A"},{"path":"pics/cat.jpg","change":"M"}])";

// Builds one script line. statusScript("[]", "{}") gives out
// {"type":"status","changes":[],"remote":{}} and a newline; both arguments are inserted verbatim,
// so they must be JSON.
QString statusScript(const QString& changes, const QString& remote) {
  return R"(out {"type":"status","changes":)" + changes + R"(,"remote":)" + remote + "}\n";
}

// Counts recorded calls whose arguments contain the command, separating runs with --dry-run from
// those without. runsOf(fake, "sync", false) therefore counts only real syncs, not previews.
int runsOf(const FakeKiv& fake, const QString& command, bool dryRun) {
  int count = 0;
  for (const FakeKiv::Call& call : fake.calls()) {
    if (call.arguments.contains(command) && call.arguments.contains("--dry-run") == dryRun) ++count;
  }
  return count;
}

class PopoverViewTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before the settings and the autostart
  // path use it, and cli_ is set by its default initializer before auth_ takes it. The window is
  // loaded without asPopup, so it behaves as an ordinary window unless a test sets the property.
  PopoverViewTest()
      : settings_(testing::makeTempSettings(dir_)),
        auth_(cli_, Preferences(settings_), std::nullopt),
        coordinator_(BindingStore(settings_, std::make_shared<FakeConfigReader>()),
                     std::make_shared<ScriptedRepoCLI>(), Preferences(settings_), "u"),
        popover_(&auth_, &coordinator_) {
    // The registration guard makes this harmless across the many fixtures of one test run.
    registerViewTypes();
    prepareEngine(engine_);
    window_ = loadWindow(engine_, "Popover",
                         {{"auth", QVariant::fromValue<QObject*>(&auth_)},
                          {"popover", QVariant::fromValue<QObject*>(&popover_)},
                          {"actions", QVariant::fromValue<QObject*>(&actions_)},
                          {"desktop", QVariant::fromValue<QObject*>(&desktop_)},
                          {"startAtLogin", QVariant::fromValue<QObject*>(&startAtLogin_)}});
  }

  // The load is checked here, where a failed assertion ends the test before its body runs.
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  }

  // Scripts login to exit 0 with a signedIn event for ann@x, then verifies the token "t" and waits
  // for the result.
  void signIn(const QString& username) {
    cli_->answer("login", ScriptedAuthCLI::exited(
                              0, ScriptedAuthCLI::authEvent("signedIn", "ann@x", username)));
    testing::awaitResult(auth_.verify("t"));
  }

  // Signs in and binds one repo "Photos" (slug "photos") whose status the stand-in reports.
  SyncEngine* bindPhotos(const QString& changes, const QString& remote) {
    // Signs in each time; RowTextsFollowTheEngine calls this once per case.
    signIn("ann");
    fake_.setScript("status", statusScript(changes, remote));
    QDir(dir_.path()).mkpath("Photos");
    coordinator_.bind({"r1", "photos", "Photos", "public"}, dir_.filePath("Photos"), std::nullopt);
    // The row's texts depend on the remote status, so the engine must have one before the checks
    // start.
    EXPECT_TRUE(waitUntil([&] {
      return coordinator_.engines().size() == 1 &&
             coordinator_.engines()[0]->remoteStatus().has_value();
    }));
    testing::settle();
    // nullptr when no engine was made, which each caller asserts against.
    return coordinator_.engines().value(0);
  }

  // Binds one more repo under the stand-in's current status script.
  void bindAnother(const QString& slug) {
    QDir(dir_.path()).mkpath(slug);
    // The id is "id-" plus the slug, and the folder takes the slug's name, so it never clashes
    // with r1 or Photos.
    coordinator_.bind({"id-" + slug, slug, slug, "public"}, dir_.filePath(slug), std::nullopt);
  }

  qreal sceneY(const QString& name) {
    QQuickItem* item = testing::findItem(window_, name);
    // -1 for a missing item, which no real position in these tests equals.
    return item ? item->mapToScene({0, 0}).y() : -1;
  }

  // The pointer moves over the popover, then leaves it.
  void leave() {
    // The pointer first moves in so the hover state is set. The Leave event is then sent by hand
    // instead of moving the pointer outside the window.
    QTest::mouseMove(window_, QPoint(window_->width() / 2, 10));
    testing::settle();
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(window_, &leave);
    testing::settle();
  }

  // Declared first, so the temporary directory outlives every member that keeps a path inside it.
  QTemporaryDir dir_;
  FakeKiv fake_;
  std::shared_ptr<QSettings> settings_;
  std::shared_ptr<ScriptedAuthCLI> cli_ = std::make_shared<ScriptedAuthCLI>();
  AuthManager auth_;
  SyncCoordinator coordinator_;
  PopoverModel popover_;
  PopoverActions actions_;
  // The chooser returns "", as a cancelled dialog would, so no folder dialog ever opens.
  DesktopActions desktop_{nullptr, [](const QString&) { return QString(); }};
  // The autostart entry is written inside the temporary directory, never into the user's
  // configuration.
  StartAtLogin startAtLogin_{dir_.filePath("config/autostart"), "/opt/kiv/KivTray"};
  QQmlApplicationEngine engine_;
  // Owned by engine_.
  QQuickWindow* window_ = nullptr;
};

TEST_F(PopoverViewTest, SignedOutPanelAndMenu) {
  EXPECT_TRUE(isShown(window_, "signedOutPanel"));
  EXPECT_FALSE(isShown(window_, "signedInPanel"));
  EXPECT_FALSE(isShown(window_, "signOutButton"));
  saveScreenshot(window_, "popover_signed_out");

  QSignalSpy signIn(&actions_, &PopoverActions::signInRequested);
  QSignalSpy updates(&actions_, &PopoverActions::checkForUpdatesRequested);
  QSignalSpy quit(&actions_, &PopoverActions::quitRequested);
  // Each menu item must emit its own signal exactly once.
  ASSERT_TRUE(click(window_, "signInButton"));
  ASSERT_TRUE(click(window_, "checkForUpdatesButton"));
  ASSERT_TRUE(click(window_, "quitButton"));
  EXPECT_EQ(signIn.count(), 1);
  EXPECT_EQ(updates.count(), 1);
  EXPECT_EQ(quit.count(), 1);
}

// "Start at login" shows whether the autostart entry is there, and writes or removes it.
TEST_F(PopoverViewTest, StartAtLoginFollowsTheAutostartEntry) {
  auto checked = [&] {
    QQuickItem* item = testing::findItem(window_, "startAtLoginButton");
    return item && item->property("checked").toBool();
  };
  // The entry does not exist yet, so the item starts off.
  EXPECT_FALSE(checked());
  ASSERT_TRUE(click(window_, "startAtLoginButton"));
  EXPECT_TRUE(QFile::exists(startAtLogin_.entryPath()));
  EXPECT_TRUE(checked());
  saveScreenshot(window_, "popover_start_at_login");
  ASSERT_TRUE(click(window_, "startAtLoginButton"));
  EXPECT_FALSE(QFile::exists(startAtLogin_.entryPath()));
  EXPECT_FALSE(checked());

  // Removed by hand while the popover was closed: it shows off when it opens again.
  ASSERT_TRUE(click(window_, "startAtLoginButton"));
  window_->hide();
  ASSERT_TRUE(QFile::remove(startAtLogin_.entryPath()));
  // Showing the popover again must read the entry's presence anew rather than keep the last state.
  window_->show();
  testing::settle();
  EXPECT_FALSE(checked());

  // The autostart directory cannot be made: the popover says why, and the item stays off.
  ASSERT_TRUE(QDir(dir_.filePath("config/autostart")).removeRecursively());
  // A plain file where the autostart directory should be makes creating that directory fail.
  QFile blocker(dir_.filePath("config/autostart"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(isShown(window_, "startAtLoginError"));
  ASSERT_TRUE(click(window_, "startAtLoginButton"));
  EXPECT_FALSE(checked());
  EXPECT_TRUE(isShown(window_, "startAtLoginError"));
  EXPECT_TRUE(textOf(window_, "startAtLoginError").startsWith("Could not create "))
      << textOf(window_, "startAtLoginError").toStdString();
}

TEST_F(PopoverViewTest, SignedInWithoutRepos) {
  // An empty user name: the header still shows the e-mail ann@x.
  signIn("");
  testing::settle();
  EXPECT_FALSE(isShown(window_, "signedOutPanel"));
  EXPECT_EQ(textOf(window_, "headerUserName"), "ann@x");
  EXPECT_EQ(textOf(window_, "headerStatus"), "No repos");
  EXPECT_TRUE(isShown(window_, "noReposState"));

  QSignalSpy addRepo(&actions_, &PopoverActions::addRepoRequested);
  QSignalSpy signOut(&actions_, &PopoverActions::signOutRequested);
  ASSERT_TRUE(click(window_, "addRepoButton"));
  ASSERT_TRUE(click(window_, "signOutButton"));
  // The signOutButton and logoutButton items both emit signOutRequested, hence a count of 2.
  ASSERT_TRUE(click(window_, "logoutButton"));
  EXPECT_EQ(addRepo.count(), 1);
  EXPECT_EQ(signOut.count(), 2);
}

TEST_F(PopoverViewTest, RowTextsFollowTheEngine) {
  struct Case {
    const char* name;
    QString changes;
    QString remote;
    QString status;
    QString button;  // "" when the row shows no button
    bool chevron;
  };
  // Third case: two local changes count as 2 up and one remote deletion (RD) as 1 down, joined by
  // a middle dot. The chevron appears only when there are pending changes to expand.
  const Case cases[] = {
      {"up to date", "[]", "{}", "Up to date", "", false},
      {"downloads only", "[]", R"({"toPull":3})", "3 files ready to download", "Download 3 files",
       false},
      {"changes both ways", kTwoChanges,
       R"({"toDelete":1,"changes":[{"path":"gone.txt","change":"RD"}]})", "2 up \u00b7 1 down",
       "Sync (2 up, 1 down)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEngine* engine = bindPhotos(c.changes, c.remote);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(textOf(window_, "repoName_photos"), "Photos");
    EXPECT_EQ(textOf(window_, "repoStatus_photos"), c.status);
    EXPECT_EQ(isShown(window_, "syncButton_photos"), !c.button.isEmpty());
    if (!c.button.isEmpty()) {
      EXPECT_EQ(textOf(window_, "syncButton_photos"), c.button);
    }
    EXPECT_EQ(isShown(window_, "expand_photos"), c.chevron);
    EXPECT_TRUE(isShown(window_, "revealFolder_photos"));
    // Removing r1 empties the list, so the next case binds into a fresh popover.
    coordinator_.removeBinding("r1");
    ASSERT_TRUE(waitUntil([&] { return coordinator_.engines().isEmpty(); }));
  }
}

TEST_F(PopoverViewTest, PendingChangesSelectionAndDeleteConfirmation) {
  SyncEngine* engine =
      bindPhotos(kTwoChanges, R"({"toDelete":1,"changes":[{"path":"gone.txt","change":"RD"}]})");
  ASSERT_NE(engine, nullptr);

  ASSERT_TRUE(click(window_, "expand_photos"));
  EXPECT_EQ(textOf(window_, "changesHeader_photos"), "Changes (2)");
  // Every change starts out selected, so the header offers Deselect All.
  EXPECT_EQ(textOf(window_, "selectAll_photos"), "Deselect All");
  EXPECT_EQ(textOf(window_, "mark_notes.md"), "A");
  // Unticking notes.md leaves only pics/cat.jpg selected, so the button counts 1 up instead of 2.
  ASSERT_TRUE(click(window_, "select_notes.md"));
  EXPECT_EQ(engine->selectedPaths(), QSet<QString>{"pics/cat.jpg"});
  EXPECT_EQ(textOf(window_, "syncButton_photos"), "Sync (1 up, 1 down)");
  EXPECT_EQ(textOf(window_, "selectAll_photos"), "Select All");
  saveScreenshot(window_, "popover_pending_expanded");

  // A sync that deletes local files asks first; "Cancel" runs nothing.
  ASSERT_TRUE(click(window_, "syncButton_photos"));
  EXPECT_TRUE(isShown(window_, "syncConfirm"));
  EXPECT_EQ(textOf(window_, "syncConfirmTitle"), "1 file will be deleted locally");
  EXPECT_EQ(textOf(window_, "syncConfirmMessage"),
            "These files were deleted on the server and will be removed locally:\n\n  gone.txt");
  ASSERT_TRUE(click(window_, "syncConfirmCancel"));
  EXPECT_FALSE(isShown(window_, "syncConfirm"));
  // Cancelling may leave dry-run previews behind; only real syncs must be zero.
  EXPECT_EQ(runsOf(fake_, "sync", false), 0);
}

// The pointer goes straight onto the check box of a row it never hovered and clicks at once:
// the click ticks the box off, and nothing moved or grew under the pointer on the way.
TEST_F(PopoverViewTest, AClickOnAFreshlyHoveredRowLandsOnItsCheckBox) {
  SyncEngine* engine = bindPhotos(kTwoChanges, "{}");
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(click(window_, "expand_photos"));
  QQuickItem* row = testing::findItem(window_, "change_notes.md");
  QQuickItem* below = testing::findItem(window_, "change_pics/cat.jpg");
  QQuickItem* box = testing::findItem(window_, "select_notes.md");
  ASSERT_TRUE(row && below && box);
  const qreal height = row->height();
  const qreal belowY = below->mapToScene({0, 0}).y();
  const QPoint at = box->mapToScene({box->width() / 2, box->height() / 2}).toPoint();
  // No settle between moving and clicking, so the click arrives before any hover change has
  // finished.
  QTest::mouseMove(window_, at);
  QTest::mouseClick(window_, Qt::LeftButton, {}, at);
  testing::settle();
  EXPECT_FALSE(isShown(window_, "discardConfirm"));
  EXPECT_FALSE(engine->selectedPaths().contains("notes.md"));
  EXPECT_TRUE(isShown(window_, "discard_notes.md"));  // the row is hovered now
  // Row height and the next row's position are unchanged, so the hover grew nothing under the
  // pointer.
  EXPECT_EQ(row->height(), height);
  EXPECT_EQ(below->mapToScene({0, 0}).y(), belowY);
}

TEST_F(PopoverViewTest, DiscardAsksAndRevertsTheFile) {
  ASSERT_NE(bindPhotos(kTwoChanges, "{}"), nullptr);
  ASSERT_TRUE(click(window_, "expand_photos"));
  // The discard cross exists only while its row is hovered, so the row is hovered first.
  EXPECT_FALSE(isShown(window_, "discard_notes.md"));  // only while hovered
  ASSERT_TRUE(testing::hover(window_, "change_notes.md"));
  ASSERT_TRUE(click(window_, "discard_notes.md"));
  EXPECT_EQ(textOf(window_, "discardConfirmTitle"), "Discard change?");
  EXPECT_EQ(textOf(window_, "discardConfirmMessage"),
            "Revert \"notes.md\" to its last synced state. This cannot be undone.");
  ASSERT_TRUE(click(window_, "discardConfirmConfirm"));
  // Confirming runs one discard without --dry-run.
  EXPECT_TRUE(waitUntil([&] { return runsOf(fake_, "discard", false) == 1; }));
}

// A confirmed discard takes its file out of the list, but while the pointer stays over the
// popover the rows below stay where they were: a second click where the first one went lands on
// the discarded file's faded placeholder, not on the next file's discard cross. Once the pointer
// leaves, the list closes up.
TEST_F(PopoverViewTest, AConfirmedDiscardMovesNoRowUnderThePointer) {
  // Three modified files, so removing the first leaves two rows whose positions can be watched.
  const QString three = R"([{"path":"notes.md","change":"M"},{"path":"pics/cat.jpg","change":"M"},)"
                        R"({"path":"todo.txt","change":"M"}])";
  SyncEngine* engine = bindPhotos(three, "{}");
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(click(window_, "expand_photos"));
  const qreal catY = sceneY("change_pics/cat.jpg");
  const qreal todoY = sceneY("change_todo.txt");
  ASSERT_TRUE(testing::hover(window_, "change_notes.md"));
  QQuickItem* cross = testing::findItem(window_, "discard_notes.md");
  ASSERT_NE(cross, nullptr);
  // The click point is the centre of the notes.md cross, where the second click will land.
  const QPoint aim = cross->mapToScene({cross->width() / 2, cross->height() / 2}).toPoint();

  // Set before the discard, so the refresh that follows reports only the two remaining files.
  fake_.setScript("status", statusScript(R"([{"path":"pics/cat.jpg","change":"M"},)"
                                         R"({"path":"todo.txt","change":"M"}])",
                                         "{}"));
  ASSERT_TRUE(click(window_, "discard_notes.md"));
  ASSERT_TRUE(click(window_, "discardConfirmConfirm"));
  ASSERT_TRUE(waitUntil([&] { return engine->pendingChanges().size() == 2; }));
  testing::settle();
  // The list already holds two changes, yet both rows keep their places because the pointer is
  // still over the popover.
  EXPECT_EQ(sceneY("change_pics/cat.jpg"), catY);
  EXPECT_EQ(sceneY("change_todo.txt"), todoY);

  // The user clicks again where the cross was.
  QTest::mouseMove(window_, aim);
  testing::settle();
  QTest::mouseClick(window_, Qt::LeftButton, {}, aim);
  testing::settle();
  // The second click lands on the faded placeholder, so no confirmation opens, nothing is
  // deselected and no second discard runs.
  EXPECT_FALSE(isShown(window_, "discardConfirm"))
      << textOf(window_, "discardConfirmMessage").toStdString();
  EXPECT_EQ(engine->pendingChanges().size(), 2);
  EXPECT_TRUE(engine->selectedPaths().contains("pics/cat.jpg"));
  EXPECT_EQ(runsOf(fake_, "discard", false), 1);
  saveScreenshot(window_, "popover_discarded_placeholder");

  leave();
  // Once the pointer has left, cat.jpg moves up and the notes.md row is gone.
  EXPECT_TRUE(waitUntil([&] { return sceneY("change_pics/cat.jpg") < catY; }));
  EXPECT_EQ(testing::findItem(window_, "change_notes.md"), nullptr);
}

TEST_F(PopoverViewTest, ConflictConfirmationThenRunningSync) {
  ASSERT_NE(bindPhotos("[]", R"({"toPull":1,"conflicts":1})"), nullptr);
  // Two sync scripts: one reports a plan with a conflict in a.txt, the other reports pulling file
  // 1 of 2 and holds until go is touched, so the progress can be checked while the sync is still
  // running.
  fake_.setScript("sync", 1,
                  R"(out {"type":"plan","conflicts":1,"conflictFiles":["a.txt"]})"
                  "\n");
  fake_.setScript("sync",
                  "out {\"type\":\"pull\",\"file\":\"a.txt\",\"current\":1,\"total\":2}\n"
                  "waitfile " +
                      fake_.path("go") + "\n");
  ASSERT_TRUE(click(window_, "syncButton_photos"));
  ASSERT_TRUE(waitUntil([&] { return isShown(window_, "syncConfirm"); }));
  EXPECT_EQ(textOf(window_, "syncConfirmTitle"), "1 file has conflicts");
  saveScreenshot(window_, "popover_conflict_confirmation");

  ASSERT_TRUE(click(window_, "syncConfirmConfirm"));
  ASSERT_TRUE(waitUntil([&] { return isShown(window_, "progress_photos"); }));
  // While the sync runs, the progress replaces the button.
  EXPECT_FALSE(isShown(window_, "syncButton_photos"));
  EXPECT_TRUE(waitUntil([&] {
    return textOf(window_, "progressText_photos").startsWith("Pulling ") &&
           textOf(window_, "progressText_photos").endsWith(" of 2...");
  }));
  EXPECT_EQ(textOf(window_, "headerStatus"), "Syncing...");
  saveScreenshot(window_, "popover_running_sync");
  // Releases the held sync so it can end.
  fake_.touch("go");
  ASSERT_TRUE(waitUntil([&] { return !coordinator_.isAnySyncing(); }));
  // The conflict confirmation led to exactly one real sync.
  EXPECT_EQ(runsOf(fake_, "sync", false), 1);
}

// A sync with a conflict and a remote deletion asks about both, the deletion second; "Cancel" in
// the second runs nothing.
TEST_F(PopoverViewTest, AConflictDoesNotHideADeletion) {
  ASSERT_NE(
      bindPhotos("[]",
                 R"({"toDelete":1,"conflicts":1,"changes":[{"path":"gone.txt","change":"RD"}]})"),
      nullptr);
  fake_.setScript("sync", 1,
                  R"(out {"type":"plan","conflicts":1,"conflictFiles":["a.txt"]})"
                  "\n");
  ASSERT_TRUE(click(window_, "syncButton_photos"));
  ASSERT_TRUE(
      waitUntil([&] { return textOf(window_, "syncConfirmTitle") == "1 file has conflicts"; }));
  // Confirming the conflict must bring up the deletion question rather than start the sync.
  ASSERT_TRUE(click(window_, "syncConfirmConfirm"));
  ASSERT_TRUE(waitUntil([&] {
    return isShown(window_, "syncConfirm") &&
           textOf(window_, "syncConfirmTitle") == "1 file will be deleted locally";
  }));
  ASSERT_TRUE(click(window_, "syncConfirmCancel"));
  EXPECT_TRUE(waitUntil([&] { return !isShown(window_, "syncConfirm"); }));
  testing::settle();
  EXPECT_EQ(runsOf(fake_, "sync", false), 0);
}

TEST_F(PopoverViewTest, RemoveAsksBeforeUnlinking) {
  ASSERT_NE(bindPhotos("[]", "{}"), nullptr);
  ASSERT_TRUE(click(window_, "removeRepo_photos"));
  EXPECT_EQ(textOf(window_, "removeConfirmTitle"), "Remove Photos?");
  // Cancel keeps the binding.
  ASSERT_TRUE(click(window_, "removeConfirmCancel"));
  EXPECT_EQ(coordinator_.engines().size(), 1);
  ASSERT_TRUE(click(window_, "removeRepo_photos"));
  ASSERT_TRUE(click(window_, "removeConfirmConfirm"));
  EXPECT_TRUE(coordinator_.engines().isEmpty());
  EXPECT_TRUE(isShown(window_, "noReposState"));
}

// Removing a repo from the popup closes it rather than move the rows below under the pointer.
TEST_F(PopoverViewTest, RemovingARepoClosesThePopup) {
  // As the tray's popup; the rest of this test runs in that mode.
  window_->setProperty("asPopup", true);
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  ASSERT_NE(bindPhotos("[]", "{}"), nullptr);
  ASSERT_TRUE(click(window_, "removeRepo_photos"));
  ASSERT_TRUE(click(window_, "removeConfirmConfirm"));
  EXPECT_TRUE(coordinator_.engines().isEmpty());
  // Once the repo is removed the popup hides itself rather than shift the rows below.
  EXPECT_TRUE(waitUntil([&] { return !window_->isVisible(); }));
}

TEST_F(PopoverViewTest, RevealFolderOpensTheRepoFolder) {
  ASSERT_NE(bindPhotos("[]", "{}"), nullptr);
  QSignalSpy opened(&desktop_, &DesktopActions::openRequested);
  ASSERT_TRUE(click(window_, "revealFolder_photos"));
  ASSERT_EQ(opened.count(), 1);
  // The signal carries the bound folder as a local-file URL.
  EXPECT_EQ(opened[0][0].toUrl(), QUrl::fromLocalFile(dir_.filePath("Photos")));
}

TEST_F(PopoverViewTest, NotAuthenticatedOffersSignInBesideTheMessage) {
  SyncEngine* engine = bindPhotos("[]", "{}");
  ASSERT_NE(engine, nullptr);
  // The button appears only in the not-authenticated state.
  EXPECT_FALSE(isShown(window_, "signInAgainButton"));

  fake_.setScript("sync", "exit 2\n");  // kiv: the token expired or was removed
  engine->syncNow(true);
  ASSERT_TRUE(waitUntil([&] { return textOf(window_, "headerStatus") == "Not authenticated"; }));
  testing::settle();
  EXPECT_TRUE(isShown(window_, "signInAgainButton"));
  // The label ends in a single ellipsis character, not three dots.
  EXPECT_EQ(textOf(window_, "signInAgainButton"), "Sign In\u2026");
  saveScreenshot(window_, "popover_not_authenticated");

  QSignalSpy signIn(&actions_, &PopoverActions::signInRequested);
  ASSERT_TRUE(click(window_, "signInAgainButton"));
  EXPECT_EQ(signIn.count(), 1);
}

// The sync button was clicked and the sync ends with nothing left to do: button and progress
// go, but their place stays while the pointer is over the popover, so the next click does not
// land on whatever would have slid up under it. Once the pointer leaves, the popover shrinks.
TEST_F(PopoverViewTest, AFinishedSyncLeavesThePlaceUnderThePointer) {
  ASSERT_NE(bindPhotos("[]", R"({"toPull":1})"), nullptr);
  fake_.setScript("sync",
                  "out {\"type\":\"pull\",\"file\":\"a.txt\",\"current\":1,\"total\":1}\n"
                  "waitfile " +
                      fake_.path("go") + "\n");
  QQuickItem* button = testing::findItem(window_, "syncButton_photos");
  ASSERT_NE(button, nullptr);
  // The glyph follows the label's colour.
  EXPECT_EQ(QQmlProperty::read(button, "icon.color").value<QColor>(),
            QQmlProperty::read(button, "palette.buttonText").value<QColor>());
  const qreal buttonY = sceneY("syncButton_photos");

  ASSERT_TRUE(click(window_, "syncButton_photos"));
  ASSERT_TRUE(waitUntil([&] { return isShown(window_, "progress_photos"); }));
  testing::settle();
  // The progress bar takes exactly the button's place.
  EXPECT_EQ(sceneY("progress_photos"), buttonY);
  const qreal menuY = sceneY("addRepoButton");
  const int height = window_->height();
  // Set before the release, so the status read after the sync reports the repo up to date.
  fake_.setScript("status", statusScript("[]", "{}"));
  fake_.touch("go");
  ASSERT_TRUE(waitUntil([&] {
    return !coordinator_.isAnySyncing() && textOf(window_, "repoStatus_photos") == "Up to date";
  }));
  testing::settle();
  EXPECT_FALSE(isShown(window_, "syncButton_photos"));
  EXPECT_FALSE(isShown(window_, "progress_photos"));
  // Neither the menu below nor the window height changes while the pointer stays.
  EXPECT_EQ(sceneY("addRepoButton"), menuY);
  EXPECT_EQ(window_->height(), height);

  leave();
  // Once the pointer has left, the popover shrinks and the menu moves up.
  EXPECT_TRUE(waitUntil([&] { return sceneY("addRepoButton") < menuY; }));
}

// A long list scrolled to its end: closing the last row's changes keeps its chevron under the
// pointer instead of sliding the list down to its new end.
TEST_F(PopoverViewTest, ClosingChangesAtTheEndOfAScrolledListKeepsTheChevronInPlace) {
  ASSERT_NE(bindPhotos(kTwoChanges, "{}"), nullptr);
  const QStringList more = {"notes", "music", "books", "trips"};
  // The status script still reports kTwoChanges, so every added repo has pending changes too.
  for (const QString& slug : more) bindAnother(slug);
  ASSERT_TRUE(waitUntil([&] {
    const auto engines = coordinator_.engines();
    return engines.size() == 5 && std::all_of(engines.begin(), engines.end(), [](auto* e) {
             return !e->pendingChanges().isEmpty();
           });
  }));
  testing::settle();
  QQuickItem* list = testing::findItem(window_, "repoList");
  ASSERT_NE(list, nullptr);
  auto contentHeight = [&] { return list->property("contentHeight").toReal(); };
  auto scrollToEnd = [&] {
    list->setProperty("contentY", contentHeight() - list->height());
    testing::settle();
  };
  // With fewer rows than the list's height there would be nothing to scroll and the test would
  // prove nothing.
  ASSERT_GT(contentHeight(), list->height()) << "the list must scroll";
  scrollToEnd();
  ASSERT_TRUE(click(window_, "expand_trips"));
  ASSERT_TRUE(isShown(window_, "changes_trips"));
  // Expanding grew the content, so the list is scrolled to its end again before measuring.
  scrollToEnd();
  const qreal chevronY = sceneY("expand_trips");

  ASSERT_TRUE(click(window_, "expand_trips"));
  EXPECT_FALSE(isShown(window_, "changes_trips"));
  // Collapsing the last row shortens the content, yet the chevron stays under the pointer.
  EXPECT_EQ(sceneY("expand_trips"), chevronY);

  leave();
  // Once the pointer has left, the list settles at its new end and the chevron moves down.
  EXPECT_TRUE(waitUntil([&] { return sceneY("expand_trips") > chevronY; }));
}

}  // namespace
}  // namespace kiv::tray
