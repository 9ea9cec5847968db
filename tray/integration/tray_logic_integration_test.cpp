// The tray's logic (sign-in, add-repo flow, coordinator, engine with its watcher) driving the
// real kiv against a real kiv-server with dev sign-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "RealKivFixture.h"
#include "app/logic/AddRepoModel.h"
#include "app/logic/RepoRowModel.h"
#include "app/shell/AddRepoFactory.h"
#include "auth/AuthManager.h"
#include "bindings/FolderConfigReader.h"
#include "bridge/CLIRunner.h"
#include "support/server_harness.h"
#include "sync/SyncCoordinator.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Creates missing parent directories first, so paths such as docs/c.md work. A failed open fails
// the test.
void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(content);
}

// A missing or unreadable file reads as empty, so a failed read shows up as a content mismatch.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The engine's pending list reduced to its paths, in the engine's order, for comparing with string
// lists.
QStringList pendingPaths(const SyncEngine& engine) {
  QStringList paths;
  for (const PendingChange& change : engine.pendingChanges()) paths << change.path;
  return paths;
}

// Unlike awaitResult, a timeout here fails only the current test, and the result is left to the
// caller.
template <class T>
void settle(const QFuture<T>& future) {
  ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
}

class TrayLogicIntegrationTest : public testing::RealKivFixture {
 protected:
  // The fixture's server and HOME come first. The settings then live in their own temporary INI
  // file.
  void SetUp() override {
    RealKivFixture::SetUp();
    settings_ = testing::makeTempSettings(settingsDir_);
  }
  // kiv run by hand, as another computer would.
  void kiv(const QStringList& arguments) {
    // Runs kiv directly against the fixture's server and stops the test on any exit status but 0.
    CLIRunOutcome run = CLIRunner::run(arguments, url_);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exitCode, 0) << run->standardOutput.toStdString();
  }

  QTemporaryDir settingsDir_;
  std::shared_ptr<QSettings> settings_;
};

TEST_F(TrayLogicIntegrationTest, SignInBindWatchSyncPreviewAndDiscard) {
  // Sign in: the dev server signs the address in without an e-mail step.
  AuthManager auth(std::make_shared<CLIAuth>(url_), Preferences(settings_),
                   defaultLegacyTokenPath());
  // On the dev server a magic-link request signs in at once, so the result is true and the manager
  // is authenticated.
  QFuture<SignInResult<bool>> signIn = auth.requestMagicLink("ann@example.test");
  settle(signIn);
  ASSERT_TRUE(signIn.result().has_value()) << signIn.result().error().description().toStdString();
  EXPECT_TRUE(signIn.result().value());
  EXPECT_TRUE(auth.isAuthenticated());
  settle(auth.restoreSignIn());  // kiv's own token file is not handed over, so still signed in
  EXPECT_TRUE(auth.isAuthenticated());

  // Bind a new repo through the add-repo flow; the folder already holds a file.
  SyncCoordinator coordinator(BindingStore(settings_, std::make_shared<FolderConfigReader>()),
                              std::make_shared<RepoCLI>(url_), Preferences(settings_), url_);
  // Completions from every engine are collected, so the sync below can be counted as exactly one.
  QList<SyncResult> completed;
  coordinator.setOnAnySyncComplete([&](const SyncResult& result) { completed << result; });
  coordinator.start();
  std::unique_ptr<AddRepoModel> add(
      makeAddRepoModel(coordinator, Preferences(settings_).bookmarks()));
  // With no repos on the server yet, loading leads to the choose phase with an empty list.
  settle(add->loadRepos());
  ASSERT_EQ(add->currentPhase(), AddRepoPhase::chooseRepo({}));
  add->setNewRepoName("Holiday Photos");
  add->createNewRepo();
  const QString folder = home_.filePath("Kiv/Holiday Photos");
  // The proposed folder is built from the new repo's name under Kiv in the temporary HOME.
  ASSERT_EQ(add->property("proposedFolder").toString(), folder);
  // The file is written before binding, so the engine's first refresh already has one pending
  // path.
  writeFile(folder + "/a.txt", "one");
  settle(add->useProposedFolder());
  ASSERT_EQ(add->currentPhase().kind, AddRepoPhase::Kind::Done)
      << add->currentPhase().message.toStdString();
  ASSERT_EQ(coordinator.engines().size(), 1);
  SyncEngine* engine = coordinator.engines()[0];
  // The other computer's init below uses this slug.
  EXPECT_EQ(engine->slug(), "holiday-photos");
  ASSERT_TRUE(waitUntil([&] { return pendingPaths(*engine) == QStringList{"a.txt"}; }));

  // A burst of edits: the watcher and the debouncer lead to one refresh that lists them all.
  QList<QStringList> refreshed;
  QObject::connect(engine, &SyncEngine::pendingChangesChanged,
                   [&] { refreshed << pendingPaths(*engine); });
  writeFile(folder + "/b.txt", "two");
  // The two writes are 100 ms apart, and the second goes into a new subdirectory. The watcher must
  // pick up the new directory's file, and the debouncer must merge both writes.
  QTest::qWait(100);
  writeFile(folder + "/docs/c.md", "three");
  ASSERT_TRUE(waitUntil([&] { return !refreshed.isEmpty(); }, 10s));
  // Waiting another 1.5 s after the first refresh shows that no second refresh follows.
  QTest::qWait(1500);
  EXPECT_EQ(refreshed, (QList<QStringList>{{"a.txt", "b.txt", "docs/c.md"}}));
  // All three paths were new to the engine, so reconciliation selected every one.
  EXPECT_TRUE(engine->allSelected());

  // Sync: progress and per-file statuses while it runs, an empty list after it.
  QList<SyncProgress> progress;
  QSet<FileTransferStatus> statuses;
  QObject::connect(engine, &SyncEngine::syncProgressChanged, [&] {
    if (engine->syncProgress()) progress << *engine->syncProgress();
  });
  QObject::connect(engine, &SyncEngine::fileStatusesChanged, [&] {
    for (FileTransferStatus status : engine->fileStatuses()) statuses.insert(status);
  });
  engine->syncNow(true);
  ASSERT_TRUE(waitUntil([&] { return !engine->isSyncing(); }));
  EXPECT_EQ(engine->state(), SyncState::idle());
  ASSERT_EQ(completed.size(), 1);
  // The three pending files go up in one run, which is reported as one completion.
  EXPECT_EQ(summary(completed[0]), "3 pushed");
  ASSERT_FALSE(progress.isEmpty());
  // Progress counts from zero completed files up to three, one for each pushed file.
  EXPECT_EQ(progress.first().completedFiles, 0);
  EXPECT_EQ(progress.last().completedFiles, 3);
  // The only per-file statuses seen during the run are transferring and done.
  EXPECT_EQ(statuses,
            (QSet<FileTransferStatus>{FileTransferStatus::Transferring, FileTransferStatus::Done}));
  EXPECT_TRUE(engine->pendingChanges().isEmpty());
  EXPECT_EQ(engine->remoteStatus(), (RemoteStatusInfo{}));

  // Discard puts a local change back.
  writeFile(folder + "/b.txt", "changed");
  // Refreshes by hand instead of waiting for the watcher, so the pending list holds b.txt right
  // afterwards.
  settle(engine->refreshLocalStatus());
  ASSERT_EQ(pendingPaths(*engine), QStringList{"b.txt"});
  engine->discard("b.txt");
  ASSERT_TRUE(waitUntil([&] { return engine->pendingChanges().isEmpty(); }));
  // Discarding restores the last synced content, "two", and leaves nothing pending.
  EXPECT_EQ(readFile(folder + "/b.txt"), "two");
  EXPECT_EQ(engine->state(), SyncState::idle());

  // Another computer changes a.txt while this one changes it too: the row asks before syncing.
  const QString other = home_.filePath("Other");
  QDir().mkpath(other);
  // A second folder is bound to the same repo and pulled, then its edit of a.txt is synced, so the
  // server holds a newer a.txt.
  kiv({"init", other, "--repo", "holiday-photos", "--json"});
  kiv({"pull", other, "--json"});
  writeFile(other + "/a.txt", "theirs");
  kiv({"sync", other, "--json"});
  // The local edit after that makes the two sides differ, and refreshStatus reports it as one
  // conflict.
  writeFile(folder + "/a.txt", "mine");
  settle(engine->refreshStatus());
  ASSERT_TRUE(engine->remoteStatus().has_value());
  EXPECT_EQ(engine->remoteStatus()->conflicts, 1);
  RepoRowModel row(engine);
  // With a conflict, pressing sync first asks for confirmation and does not start a run.
  row.pressSyncButton();
  ASSERT_TRUE(waitUntil([&] { return !row.property("confirmation").toString().isEmpty(); }));
  EXPECT_EQ(row.property("confirmation").toString(), "conflict");
  EXPECT_EQ(row.property("confirmationTitle").toString(), "1 file has conflicts");
  EXPECT_TRUE(row.property("confirmationMessage").toString().endsWith("\n\n  a.txt"));
  EXPECT_FALSE(engine->isSyncing());
  row.confirm();  // keeps both versions
  ASSERT_TRUE(waitUntil([&] { return !engine->isSyncing(); }));
  ASSERT_EQ(engine->lastConflicts().size(), 1);
  EXPECT_EQ(engine->lastConflicts()[0].original, "a.txt");
  // The server's version keeps the name a.txt, and the local one is found at the renamed path
  // given in lastConflicts.
  EXPECT_EQ(readFile(folder + "/a.txt"), "theirs");
  EXPECT_EQ(readFile(folder + "/" + engine->lastConflicts()[0].renamedTo), "mine");

  coordinator.stopAll();
  auth.signOut();
  EXPECT_FALSE(auth.isAuthenticated());
}

}  // namespace
}  // namespace kiv::tray
