/*
 * Checks the view models against fake kiv runs and a scripted auth CLI: the repo row's
 * confirmations before a sync and its changes list, the status icon and popover header following
 * the coordinator and sign-in, the sign-in window's status line, and the Linux updater's message.
 * Engines run their commands asynchronously, so each step waits with waitUntil for the model to
 * catch up instead of reading it right away. Scripts make fake runs print events, exit with a
 * code, or wait for a file that the test touches to let a run finish at a chosen moment.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/logic/PopoverModel.h"
#include "app/logic/RepoRowModel.h"
#include "app/logic/SignInModel.h"
#include "app/logic/Updater.h"
#include "bindings/BindingStore.h"
#include "testing/Fakes.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeConfigReader;
using testing::FakeKiv;
using testing::ScriptedAuthCLI;
using testing::ScriptedRepoCLI;
using testing::waitUntil;

// Counts the recorded runs whose third argument is `command` and whose "--dry-run" flag matches
// `dryRun`, so dry runs and real syncs are counted apart.
int runsOf(const FakeKiv& fake, const QString& command, bool dryRun) {
  int count = 0;
  for (const FakeKiv::Call& call : fake.calls()) {
    if (call.arguments.value(2) == command && call.arguments.contains("--dry-run") == dryRun) {
      ++count;
    }
  }
  return count;
}

TEST(RepoRowModelTest, SyncButtonAsksBeforeConflictsAndDeletions) {
  // Each case scripts the remote part of the status event and the dry run's output, and gives the
  // first confirmation expected, how many dry runs should happen and any confirmation asked after
  // the first.
  struct Case {
    const char* name;
    QString remote;  // the status event's "remote" block
    QString plan;    // the dry run's script
    QString confirmation;
    int dryRuns;
    QString thenConfirmation = {};  // asked after the first one's "Sync"
  };
  const QString deletion = R"({"toDelete":1,"changes":[{"path":"gone.txt","change":"RD"}]})";
  const QString conflictAndDeletion =
      R"({"toDelete":1,"conflicts":1,"changes":[{"path":"gone.txt","change":"RD"}]})";
  // Conflicts in the status lead to a dry run that checks them; deletions alone are asked about
  // without one, and a failed dry run still leaves the deletion question.
  const Case cases[] = {
      {"conflicts confirmed by the dry run", R"({"conflicts":1})",
       R"(out {"type":"plan","conflicts":1,"conflictFiles":["a.txt"]})", "conflict", 1},
      {"conflicts gone by now", R"({"conflicts":1})", R"(out {"type":"plan","toPull":1})", "", 1},
      {"failed dry run, deletions", conflictAndDeletion, "exit 1", "delete", 1},
      {"conflicts, then deletions", conflictAndDeletion,
       R"(out {"type":"plan","conflicts":1,"conflictFiles":["a.txt"]})", "conflict", 1, "delete"},
      {"deletions", deletion, "", "delete", 0},
      {"nothing to ask", R"({"toPull":2})", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    FakeKiv fake;
    fake.setScript("status", 1,
                   R"(out {"type":"status","changes":null,"remote":)" + c.remote + "}\n");
    // When a dry run is expected, its output is scripted for the first sync run; the script
    // without a number holds the real sync until the file "end" is touched, so isSyncing can be
    // read meanwhile.
    if (c.dryRuns) fake.setScript("sync", 1, c.plan + "\n");
    fake.setScript("sync", "waitfile " + fake.path("end") + "\n");
    SyncEngine engine(RepoBinding{"r1", "s", "Photos", dir.path()}, dir.path(), "u");
    // The status is loaded before the row exists, so the row starts from the remote block.
    QFuture<void> loaded = engine.refreshStatus();
    ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    RepoRowModel row(&engine);

    row.pressSyncButton();
    if (c.dryRuns) {
      // While the dry run runs, the button reads "Checking..." and is disabled.
      EXPECT_EQ(row.property("syncButtonText").toString(), "Checking...");
      EXPECT_FALSE(row.property("syncButtonEnabled").toBool());
    }
    // Waits until the preview check is over and the press has either started the sync or asked a
    // question.
    ASSERT_TRUE(waitUntil([&] {
      return !row.property("isCheckingPreview").toBool() &&
             (engine.isSyncing() || !row.property("confirmation").toString().isEmpty());
    }));
    EXPECT_EQ(row.property("confirmation").toString(), c.confirmation);
    EXPECT_EQ(runsOf(fake, "sync", true), c.dryRuns);
    // No question means the press started the sync straight away.
    EXPECT_EQ(engine.isSyncing(), c.confirmation.isEmpty());
    if (c.confirmation == "conflict") {
      EXPECT_EQ(row.property("confirmationTitle").toString(), "1 file has conflicts");
      EXPECT_TRUE(row.property("confirmationMessage").toString().endsWith("\n\n  a.txt"));
    } else if (c.confirmation == "delete") {
      EXPECT_EQ(row.property("confirmationTitle").toString(), "1 file will be deleted locally");
      EXPECT_TRUE(row.property("confirmationDestructive").toBool());
    }
    if (!c.confirmation.isEmpty()) row.confirm();
    // In the two-step case, confirming the conflicts leads to the deletion question, and the sync
    // still waits for that answer.
    if (!c.thenConfirmation.isEmpty()) {
      EXPECT_EQ(row.property("confirmation").toString(), c.thenConfirmation);
      EXPECT_FALSE(engine.isSyncing());
      row.confirm();
    }
    EXPECT_TRUE(engine.isSyncing());
    EXPECT_EQ(row.property("syncButtonLabel").toString(), "Syncing...");
    // Lets the waiting real sync finish.
    fake.touch("end");
    ASSERT_TRUE(waitUntil([&] { return !engine.isSyncing(); }));
    EXPECT_EQ(runsOf(fake, "sync", false), 1);
    // Only the confirmed deletions may delete most of the folder.
    bool allowed = false;
    // Every recorded run is scanned, dry runs included.
    for (const FakeKiv::Call& call : fake.calls()) {
      allowed = allowed || call.arguments.contains("--allow-mass-delete");
    }
    EXPECT_EQ(allowed, c.confirmation == "delete" || c.thenConfirmation == "delete");
  }
}

TEST(RepoRowModelTest, PendingChangesList) {
  QTemporaryDir dir;
  FakeKiv fake;
  QStringList changes;
  for (int i = 0; i < 60; ++i) {
    // Pads to two digits, giving f00.txt to f59.txt.
    changes << QString(R"({"path":"f%1.txt","change":"A"})").arg(i, 2, 10, QChar('0'));
  }
  fake.setScript("status", R"(out {"type":"status","changes":[)" + changes.join(',') + "]}\n");
  SyncEngine engine(RepoBinding{"r1", "s", "Photos", dir.path()}, dir.path(), "u");
  RepoRowModel row(&engine);
  QSignalSpy changed(&row, &RepoRowModel::changed);
  QFuture<void> loaded = engine.refreshLocalStatus();
  ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
  EXPECT_GT(changed.count(), 0);
  EXPECT_EQ(row.property("changesHeader").toString(), "Changes (60)");
  // Sixty changes against a cap of kMaxDisplayedChanges, 50: the list holds 50 rows and the other
  // 10 show as "and 10 more...".
  EXPECT_EQ(row.changeList()->rowCount(), 50);
  EXPECT_EQ(row.property("moreChangesText").toString(), "and 10 more...");
  // Every change starts selected, so the button offers to deselect; toggling then selects none.
  EXPECT_EQ(row.property("selectAllLabel").toString(), "Deselect All");
  EXPECT_EQ(row.property("statusText").toString(), "60 local changes");
  engine.toggleSelectAll();
  EXPECT_EQ(row.property("selectAllLabel").toString(), "Select All");
  EXPECT_EQ(row.property("syncButtonLabel").toString(), "Sync");
  // The row's transferMark takes the change type and transfer status as strings: a deleted change
  // with no status shows "D", an added one that is done shows the checkmark.
  EXPECT_EQ(row.transferMark("deleted", "")["letter"], "D");
  EXPECT_EQ(row.transferMark("added", "done")["symbol"], "checkmark");
}

// What the engine learns without being asked (a failed discard's reason, a lost watcher) reaches
// the row's texts.
TEST(RepoRowModelTest, ShowsTheDiscardReasonAndTheLateChangesNote) {
  QTemporaryDir dir;
  FakeKiv fake;
  // The discard run prints an error event and exits with 1; its message becomes part of the row's
  // status text, in red.
  fake.setScript("discard",
                 R"(out {"type":"error","protocol":1,"error":"No changes to discard for a.txt"})"
                 "\nexit 1\n");
  SyncEngine engine(RepoBinding{"r1", "s", "Photos", dir.path()}, dir.path(), "u");
  RepoRowModel row(&engine);
  EXPECT_EQ(row.property("lateChangesNote").toString(), "");
  engine.discard("a.txt");
  ASSERT_TRUE(waitUntil([&] { return engine.state().kind == SyncState::Kind::Error; }));
  EXPECT_EQ(row.property("statusText").toString(),
            "Failed to discard a.txt: No changes to discard for a.txt");
  EXPECT_EQ(row.property("statusColor").toString(), "red");

  // A watcher overflow alone sets the late-changes note, without any run.
  engine.handleWatcherOverflow();
  EXPECT_EQ(row.property("lateChangesNote").toString(), "Some changes may show up late");
}

class ShellModelsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, not in this list's order: dir_ comes before
  // settings_ and cli_ before auth_, which depend on them.
  ShellModelsTest()
      : settings_(testing::makeTempSettings(dir_)),
        auth_(cli_, Preferences(settings_), std::nullopt),
        coordinator_(BindingStore(settings_, std::make_shared<FakeConfigReader>()),
                     std::make_shared<ScriptedRepoCLI>(), Preferences(settings_), "u") {}

  QTemporaryDir dir_;
  FakeKiv fake_;
  std::shared_ptr<QSettings> settings_;
  // Scripts a successful login answer, verifies a token and waits until the manager reports the
  // user signed in.
  void signIn() {
    cli_->answer("login",
                 ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "ann@x")));
    QFuture<SignInResult<void>> verified = auth_.verify("t");
    ASSERT_TRUE(waitUntil([&] { return verified.isFinished(); }));
    ASSERT_TRUE(auth_.isAuthenticated());
  }

  std::shared_ptr<ScriptedAuthCLI> cli_ = std::make_shared<ScriptedAuthCLI>();
  AuthManager auth_;
  SyncCoordinator coordinator_;
};

TEST_F(ShellModelsTest, StatusIconAnimatesWhileASyncTransfers) {
  StatusIconModel icon(&coordinator_, &auth_, nullptr, 40ms);
  // Before the first refresh the icon shows the initial symbol; after it, while signed out, the
  // signed-out one.
  EXPECT_EQ(icon.symbol(), "arrow.triangle.2.circlepath");
  icon.refresh();
  EXPECT_EQ(icon.symbol(), "person.crop.circle.badge.xmark");  // signed out
  signIn();
  icon.refresh();
  // Signed in with no repo bound, the icon shows the NoFolder symbol.
  EXPECT_EQ(icon.symbol(), "folder.badge.questionmark");

  QDir(dir_.path()).mkpath("A");
  // The sync run announces a pull of file 1 of 2 and then waits for "go", keeping the transfer and
  // its animation going.
  fake_.setScript("sync",
                  "out {\"type\":\"pull\",\"file\":\"a\",\"current\":1,\"total\":2}\n"
                  "waitfile " +
                      fake_.path("go") + "\n");
  coordinator_.bind({"r1", "one", "One", "public"}, dir_.filePath("A"), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return icon.symbol() == "checkmark.circle"; }));
  coordinator_.engines()[0]->syncNow(false);
  QStringList seen;
  // Collects every symbol shown until both the plain and the circled arrow have appeared, proving
  // the frames alternate.
  ASSERT_TRUE(waitUntil([&] {
    if (!seen.contains(icon.symbol())) seen << icon.symbol();
    return seen.contains("arrow.down") && seen.contains("arrow.down.circle");
  }));
  EXPECT_TRUE(icon.animating());
  // A change announced mid-animation keeps a frame on show, not the state symbol.
  icon.refresh();
  EXPECT_TRUE(icon.symbol() == "arrow.down" || icon.symbol() == "arrow.down.circle")
      << icon.symbol().toStdString();
  fake_.touch("go");
  ASSERT_TRUE(waitUntil([&] { return !icon.animating(); }));
  // When the sync ends the animation stops, the frame returns to 0 and the state symbol comes
  // back.
  EXPECT_EQ(icon.frame(), 0);
  EXPECT_EQ(icon.symbol(), "checkmark.circle");
}

// A background check that cannot reach the server shows on the icon, the header and the row
// without the popover being opened, and the next answer takes it back.
TEST_F(ShellModelsTest, AnUnreachableServerShowsAsOfflineUntilItAnswers) {
  // A short interval makes background checks repeat quickly enough for the waits below.
  coordinator_.setRemoteCheckInterval(50ms);
  PopoverModel popover(&auth_, &coordinator_);
  StatusIconModel icon(&coordinator_, &auth_);
  signIn();
  QDir(dir_.path()).mkpath("A");
  QDir(dir_.path()).mkpath("B");
  // Status runs 1 and 2 report a file to pull and an empty remote block; the script without a
  // number then makes every later status run exit with 3.
  fake_.setScript("status", 1, R"(out {"type":"status","changes":[],"remote":{"toPull":1}})");
  fake_.setScript("status", 2, R"(out {"type":"status","changes":[],"remote":{}})");
  // Then the server is gone until the test has seen it gone. Every later check fails alike, so
  // which run comes first under load does not matter, and no run waits on the test.
  fake_.setScript("status", "exit 3\n");
  coordinator_.bind({"r1", "one", "One", "public"}, dir_.filePath("A"), std::nullopt);
  coordinator_.bind({"r2", "two", "Two", "public"}, dir_.filePath("B"), std::nullopt);
  RepoRowModel rowA(coordinator_.engines()[0]);
  RepoRowModel rowB(coordinator_.engines()[1]);

  ASSERT_TRUE(waitUntil([&] { return coordinator_.isAnyOffline(); }, 5s));
  // Which engine's check failed first depends on scheduling, so the row is chosen by the engine's
  // own offline flag.
  RepoRowModel& offlineRow = coordinator_.engines()[0]->isOffline() ? rowA : rowB;
  ASSERT_TRUE(waitUntil([&] { return icon.symbol() == "wifi.slash"; }));
  EXPECT_EQ(popover.statusText(), "Offline");
  EXPECT_EQ(popover.statusColor(), "orange");
  EXPECT_EQ(offlineRow.property("statusText").toString(), "Offline");
  EXPECT_EQ(offlineRow.property("statusColor").toString(), "orange");
  // The aggregate state itself stays idle; the offline display comes only from the offline flag.
  EXPECT_EQ(coordinator_.aggregateState(), SyncState::idle());

  // Replacing the unnumbered script brings the server back, and the next background check clears
  // the offline flag.
  fake_.setScript("status", R"(out {"type":"status","changes":[],"remote":{"toPull":1}})");
  ASSERT_TRUE(waitUntil([&] { return !coordinator_.isAnyOffline(); }, 5s));
  ASSERT_TRUE(waitUntil([&] { return icon.symbol() == "arrow.down.circle"; }));
  EXPECT_EQ(popover.statusText(), "Updates available");
  EXPECT_EQ(offlineRow.property("statusText").toString(), "1 file ready to download");
}

TEST_F(ShellModelsTest, NotAuthenticatedOffersSignInUntilTheReposResume) {
  PopoverModel popover(&auth_, &coordinator_);
  StatusIconModel icon(&coordinator_, &auth_);
  signIn();
  QDir(dir_.path()).mkpath("A");
  coordinator_.bind({"r1", "one", "One", "public"}, dir_.filePath("A"), std::nullopt);
  EXPECT_FALSE(popover.offersSignIn());

  fake_.setScript("sync", "exit 2\n");  // kiv: the token expired or was removed
  coordinator_.engines()[0]->syncNow(true);
  // After the failed sync the icon shows the NotAuthenticated symbol and the header offers to sign
  // in.
  ASSERT_TRUE(waitUntil([&] { return icon.symbol() == "person.crop.circle.badge.questionmark"; }));
  EXPECT_EQ(popover.statusText(), "Not authenticated");
  EXPECT_TRUE(popover.property("offersSignIn").toBool());

  // Signing in again as the same user: the shell resumes the repos on the confirmation.
  QObject::connect(&auth_, &AuthManager::signInConfirmed, &coordinator_,
                   &SyncCoordinator::resumeAfterSignIn);
  signIn();
  // The offer is gone right after the sign-in, while the icon catches up asynchronously.
  EXPECT_FALSE(popover.offersSignIn());
  ASSERT_TRUE(waitUntil([&] { return icon.symbol() == "checkmark.circle"; }));

  // Signed out, the header is gone and so is the offer, whatever the engines said.
  coordinator_.engines()[0]->syncNow(true);
  ASSERT_TRUE(waitUntil([&] { return popover.statusText() == "Not authenticated"; }));
  auth_.signOut();
  EXPECT_FALSE(popover.offersSignIn());
  icon.refresh();
  EXPECT_EQ(icon.symbol(), "person.crop.circle.badge.xmark");
}

TEST_F(ShellModelsTest, PopoverFollowsSignInAndRepos) {
  PopoverModel popover(&auth_, &coordinator_);
  EXPECT_FALSE(popover.showsSignedIn());
  cli_->answer("login", ScriptedAuthCLI::exited(
                            0, ScriptedAuthCLI::authEvent("awaitingVerification", "ann@x")));
  QFuture<SignInResult<bool>> sent = auth_.requestMagicLink("ann@x");
  ASSERT_TRUE(waitUntil([&] { return sent.isFinished(); }));
  EXPECT_FALSE(popover.showsSignedIn());  // awaiting verification looks signed out

  // This answer carries the user name "ann", which the header shows as "@ann".
  cli_->answer("login",
               ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "ann@x", "ann")));
  QFuture<SignInResult<void>> verified = auth_.verify("t");
  ASSERT_TRUE(waitUntil([&] { return verified.isFinished(); }));
  EXPECT_TRUE(popover.showsSignedIn());
  EXPECT_EQ(popover.userName(), "@ann");
  // Signed in with no bindings, the header reads "No repos" in orange.
  EXPECT_EQ(popover.statusText(), "No repos");
  EXPECT_EQ(popover.statusColor(), "orange");
}

TEST_F(ShellModelsTest, PopoverListsTheReposAndTheBindingsToRelink) {
  PopoverModel popover(&auth_, &coordinator_);
  QSignalSpy engines(&popover, &PopoverModel::enginesChanged);
  QSignalSpy relink(&popover, &PopoverModel::relinkRowsChanged);
  EXPECT_FALSE(popover.property("hasRepos").toBool());
  QDir(dir_.path()).mkpath("Unknown");
  QDir(dir_.path()).mkpath("Two");
  // Three saved bindings: one whose folder does not exist, one with empty ids, and one that is
  // complete with its folder in place.
  BindingStore(settings_, nullptr)
      .save({
          {"r1", "one", "One", dir_.filePath("deleted"), std::nullopt, false},
          {"", "", "", dir_.filePath("Unknown"), std::nullopt, true},
          {"r2", "two", "Two", dir_.filePath("Two"), std::nullopt, false},
      });
  coordinator_.start();

  EXPECT_TRUE(popover.property("hasRepos").toBool());
  EXPECT_GT(engines.count(), 0);
  EXPECT_GT(relink.count(), 0);
  QVariantList rows = popover.property("engines").toList();
  // Only the complete binding gets an engine; the other two become re-link rows in saved order.
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].value<QObject*>(), coordinator_.engines()[0]);
  QVariantList relinkRows = popover.property("relinkRows").toList();
  ASSERT_EQ(relinkRows.size(), 2);
  EXPECT_EQ(relinkRows[0].toMap()["name"], "One");
  // The binding without a display name is named after its folder, and the folder path serves as
  // its id.
  EXPECT_EQ(relinkRows[1].toMap()["name"], "Unknown");
  EXPECT_EQ(relinkRows[1].toMap()["id"], dir_.filePath("Unknown"));

  // Removing by that id leaves one re-link row.
  QMetaObject::invokeMethod(&popover, "removeBinding", Q_ARG(QString, dir_.filePath("Unknown")));
  EXPECT_EQ(popover.property("relinkRows").toList().size(), 1);
}

TEST_F(ShellModelsTest, SignInWindowStatusLine) {
  SignInModel window(&auth_);
  QSignalSpy closed(&window, &SignInModel::closeRequested);
  // A blank field makes no CLI call at all.
  window.sendMagicLink("  \n");
  EXPECT_TRUE(cli_->calls.isEmpty());

  cli_->answer("login", ScriptedAuthCLI::exited(1, R"({"type":"error","error":"rate limited"})"));
  window.sendMagicLink(" ann@x ");
  EXPECT_EQ(window.statusText(), "Sending...");
  // Only the send button is disabled while sending; verify stays usable.
  EXPECT_FALSE(window.sendEnabled());
  EXPECT_TRUE(window.verifyEnabled());
  ASSERT_TRUE(waitUntil([&] { return window.sendEnabled(); }));
  // The field's surrounding spaces are trimmed before the email reaches the CLI.
  EXPECT_EQ(cli_->calls.last(), (QStringList{"login", "--email", "ann@x", "--json"}));
  EXPECT_EQ(window.statusText(), "Failed to send: rate limited");
  EXPECT_EQ(window.statusColor(), "red");

  cli_->answer("login", ScriptedAuthCLI::exited(0));
  window.sendMagicLink("ann@x");
  // Sending shows its progress text without a colour, so red stays until the answer.
  EXPECT_EQ(window.statusColor(), "red");  // kept until the answer arrives
  ASSERT_TRUE(waitUntil([&] { return window.sendEnabled(); }));
  EXPECT_EQ(window.statusText(), "Check your email!");
  EXPECT_EQ(window.statusColor(), "green");

  cli_->answer("login", ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "a")));
  window.verifyToken(" kiv://verify?token=t ");
  ASSERT_TRUE(waitUntil([&] { return window.verifyEnabled(); }));
  // The trimmed field goes to the CLI as typed, link and all; the window does not pull the token
  // out of it.
  EXPECT_EQ(cli_->calls.last(),
            (QStringList{"login", "--verify", "kiv://verify?token=t", "--json"}));
  EXPECT_EQ(window.statusText(), "Signed in!");
  // The close waits for kCloseDelay, so none has come yet right after the answer.
  EXPECT_EQ(closed.count(), 0);
  ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 2s));
}

// The status line after a wrong token, with the error event kiv really prints.
TEST_F(ShellModelsTest, SignInWindowNamesAFailedStepOnce) {
  SignInModel window(&auth_);
  cli_->answer("login",
               ScriptedAuthCLI::exited(1, R"({"type":"error","error":"Verification failed: API )"
                                          R"(error (401): invalid or expired token"})"));
  window.verifyToken("wrong");
  ASSERT_TRUE(waitUntil([&] { return window.verifyEnabled(); }));
  // The test expects "Verification failed:" once, though the model adds that prefix and the CLI's
  // message begins with it too.
  EXPECT_EQ(window.statusText(), "Verification failed: API error (401): invalid or expired token");
  EXPECT_EQ(window.statusColor(), "red");
}

// A link opened from the mail signs in without the window; an earlier failure must not stay on
// show, and the window goes as after its own sign-in.
TEST_F(ShellModelsTest, SignInWindowFollowsASignInByLink) {
  SignInModel window(&auth_);
  QSignalSpy closed(&window, &SignInModel::closeRequested);
  cli_->answer("login", ScriptedAuthCLI::exited(1, R"({"type":"error","error":"bad"})"));
  window.verifyToken("wrong");
  ASSERT_TRUE(waitUntil([&] { return window.verifyEnabled(); }));
  ASSERT_EQ(window.statusColor(), "red");

  cli_->answer("login", ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "a")));
  QFuture<SignInResult<void>> byLink = auth_.verify("t");  // what the link handler does
  ASSERT_TRUE(waitUntil([&] { return byLink.isFinished(); }));
  // The sign-in made through the manager alone replaces the red failure with the green success.
  EXPECT_EQ(window.statusText(), "Signed in!");
  EXPECT_EQ(window.statusColor(), "green");
  ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 2s));

  // Signed out, then in again through the window itself: one close, not one for the window's
  // answer and another for the manager's change.
  auth_.signOut();
  window.verifyToken("t");
  ASSERT_TRUE(waitUntil([&] { return window.verifyEnabled(); }));
  EXPECT_EQ(window.statusText(), "Signed in!");
  // Three close delays give a second, unwanted timer time to fire before the count is read.
  QTest::qWait(static_cast<int>(3 * SignInModel::kCloseDelay.count()));
  EXPECT_EQ(closed.count(), 2);
}

TEST(LinuxUpdaterTest, CheckNamesThePackageManager) {
  LinuxUpdater updater("1.2.3");
  // Called through the interface, as the tray holds its updater.
  UpdaterControlling& controlling = updater;
  QSignalSpy checked(&updater, &LinuxUpdater::checked);
  controlling.checkForUpdates();
  ASSERT_EQ(checked.count(), 1);
  // The message names the version given to the constructor.
  EXPECT_EQ(updater.message(),
            "Kiv 1.2.3 is installed. Updates come from your system's package manager.");
}

}  // namespace
}  // namespace kiv::tray
