/*
 * Tests SyncEngine against FakeKiv, which serves scripted kiv runs per command word and, where a
 * number is given, per run of that command. Script lines read as "out" (a standard output line),
 * "err" (a standard error line), "exit N" and "waitfile PATH", which holds the run until the test
 * calls touch on that file. This lets a test inspect the engine in the middle of a run. Tests
 * drive the engine through its public calls, wait with waitUntil, and check both the engine's
 * state and the argument lists FakeKiv recorded.
 */
#include "sync/SyncEngine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeKiv;
using testing::waitUntil;

// Every recorded kiv call must start with "--server" and this URL; runsOf checks it on each call.
const QString kServer = QStringLiteral("https://kiv.test");

// Each change is written as "CODE path" and split at its first space, so "M b.txt" becomes
// {"path":"b.txt","change":"M"}. `remote` is raw JSON text appended as the "remote" member, so
// passing "null" writes a literal null. For example, statusLine({"A a.txt"}) gives: out
// {"type":"status","changes":[{"path":"a.txt","change":"A"}]} followed by a newline.
QString statusLine(const QStringList& changes, const QString& remote = {}) {
  QStringList items;
  for (const QString& change : changes) {
    items << QStringLiteral(R"({"path":"%1","change":"%2"})")
                 .arg(change.section(u' ', 1), change.section(u' ', 0, 0));
  }
  QString line = QStringLiteral(R"({"type":"status","changes":[%1])").arg(items.join(u','));
  if (!remote.isEmpty()) line += QStringLiteral(R"(,"remote":)") + remote;
  return QStringLiteral("out ") + line + QStringLiteral("}\n");
}

// Runs of one kiv command, each without the leading "--server URL" and the command word.
QList<QStringList> runsOf(const FakeKiv& fake, const QString& command) {
  QList<QStringList> runs;
  for (const FakeKiv::Call& call : fake.calls()) {
    // Checked on every call, not only on the matching ones, so any run of any command that lacks
    // the server flag fails the test.
    EXPECT_EQ(call.arguments.mid(0, 2), (QStringList{"--server", kServer}));
    // mid(3) drops "--server", the URL and the command word, leaving for example {folder,
    // "--json"}.
    if (call.arguments.value(2) == command) runs.append(call.arguments.mid(3));
  }
  return runs;
}

class SyncEngineTest : public ::testing::Test {
 protected:
  SyncEngineTest() {
    // The temporary directory serves both as the binding's folder and as the resolved folder path,
    // so the engine has a folder and can run kiv.
    engine_ = std::make_unique<SyncEngine>(RepoBinding{"r1", "photos", "Photos", folder()},
                                           folder(), kServer);
    engine_->setOnManualSyncComplete([this](const SyncResult& result) { completed_ << result; });
  }
  QString folder() const { return dir_.path(); }
  void refresh(QFuture<void> future) {
    // An ASSERT inside a void helper returns only from the helper; the calling test goes on after
    // a timeout, with the failure already recorded.
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
  }
  // Loads pending changes through a full status refresh.
  void loadPending(const QStringList& changes) {
    // Run number 1 is the first status run, so a test that loads through this helper scripts its
    // next status run as number 2.
    fake_.setScript("status", 1, statusLine(changes));
    refresh(engine_->refreshStatus());
  }
  void syncToEnd(bool manual = true) {
    engine_->syncNow(manual);
    ASSERT_TRUE(waitUntil([&] { return !engine_->isSyncing(); }));
  }

  // Declared before engine_, so the directory and the fake exist before the engine is built from
  // folder(), and they are destroyed after it.
  QTemporaryDir dir_;
  FakeKiv fake_;
  std::unique_ptr<SyncEngine> engine_;
  QList<SyncResult> completed_;
};

TEST_F(SyncEngineTest, StatusRefreshesKeepTheUsersSelection) {
  fake_.setScript("status", 1,
                  statusLine({"M b.txt", "A a.txt"},
                             R"({"toPull":1,"changes":[{"path":"r.txt","change":"P"}]})"));
  refresh(engine_->refreshStatus());
  EXPECT_EQ(runsOf(fake_, "status").value(0), (QStringList{folder(), "--remote", "--json"}));
  ASSERT_EQ(engine_->pendingChanges().size(), 2);
  // The changes were given as b then a, yet a.txt comes first, so the pending list is ordered by
  // path.
  EXPECT_EQ(engine_->pendingChanges()[0].path, "a.txt");
  EXPECT_EQ(engine_->remoteStatus()->toPull, 1);
  // Paths that appear for the first time start out selected.
  EXPECT_TRUE(engine_->allSelected());

  engine_->setSelected("a.txt", false);
  fake_.setScript("status", 2, statusLine({"A a.txt", "M b.txt", "D c.txt"}));
  refresh(engine_->refreshLocalStatus());
  // A local refresh passes no "--remote", so the remote status from the full refresh stays as it
  // was.
  EXPECT_EQ(runsOf(fake_, "status").value(1), (QStringList{folder(), "--json"}));
  // The deselected a.txt stays deselected, b.txt keeps its selection and the new c.txt joins
  // selected.
  EXPECT_EQ(engine_->selectedPaths(), (QSet<QString>{"b.txt", "c.txt"}));
  EXPECT_EQ(engine_->remoteStatus()->toPull, 1);  // a local refresh leaves it

  // Unparsable output with exit 1: the remote status is cleared, but the three pending changes
  // from the last good answer are kept.
  fake_.setScript("status", 3, "out garbage\nexit 1\n");
  refresh(engine_->refreshStatus());
  EXPECT_EQ(engine_->remoteStatus(), std::nullopt);
  EXPECT_EQ(engine_->pendingChanges().size(), 3);
  EXPECT_EQ(engine_->state(), SyncState::idle());  // refreshes never change the state
}

TEST_F(SyncEngineTest, SyncRunFollowsEventsAndEndsWithARefresh) {
  loadPending({"A a.txt", "M b.txt"});
  fake_.setScript(
      "sync",
      "out {\"type\":\"push\",\"file\":\"a.txt\",\"current\":1,\"total\":2}\n"
      "out {\"type\":\"novel\",\"file\":\"a.txt\",\"total\":7}\n"
      "out {\"type\":\"transfer\",\"file\":\"a.txt\",\"bytesDone\":5,\"total\":10}\n"
      "waitfile " +
          fake_.path("go1") +
          "\n"
          "out {\"type\":\"push\",\"file\":\"b.txt\",\"current\":2,\"total\":2}\n"
          "out not json\n"
          "out {\"type\":\"resolved\",\"file\":\"c.txt\",\"resolution\":\"keep-both\","
          "\"renamedTo\":\"_c.txt\"}\n"
          "out {\"type\":\"complete\",\"pushed\":2,\"pushedFiles\":[\"a.txt\",\"b.txt\"],"
          "\"pulled\":1,\"pulledFiles\":[\"c.txt\"]}\n"
          "waitfile " +
          fake_.path("go2") + "\n");
  fake_.setScript("status", 2, statusLine({}, R"({"toPull":0})"));

  engine_->syncNow(true);
  EXPECT_EQ(engine_->state(), SyncState::syncing());
  ASSERT_TRUE(waitUntil([&] { return engine_->syncProgress().has_value(); }));
  // The byte event adds to the progress; an event of a type it does not know changes nothing.
  ASSERT_TRUE(waitUntil([&] { return engine_->syncProgress()->bytesTotal != 0; }));
  // Read as: two files in total, none completed, a.txt current, pushing, 5 of 10 bytes.
  EXPECT_EQ(engine_->syncProgress(),
            (SyncProgress{2, 0, "a.txt", SyncProgress::Phase::Pushing, 5, 10}));
  EXPECT_EQ(engine_->fileStatuses().value("a.txt"), FileTransferStatus::Transferring);

  // While the run goes on, further requests and file events are dropped.
  engine_->syncNow(true);
  engine_->handleFileEvents({folder() + "/a.txt"});
  fake_.touch("go1");
  // The complete event clears the current file and counts the two pushed files; both paths then
  // show Done.
  ASSERT_TRUE(waitUntil([&] { return engine_->syncProgress()->currentFile == std::nullopt; }));
  EXPECT_EQ(engine_->syncProgress()->completedFiles, 2);
  EXPECT_EQ(engine_->fileStatuses(),
            (QHash<QString, FileTransferStatus>{{"a.txt", FileTransferStatus::Done},
                                                {"b.txt", FileTransferStatus::Done}}));
  // Releases kiv so it exits, which ends the run and triggers the full refresh scripted as status
  // run 2.
  fake_.touch("go2");
  ASSERT_TRUE(waitUntil([&] { return !engine_->isSyncing(); }));

  EXPECT_EQ(runsOf(fake_, "sync"),
            (QList<QStringList>{{folder(), "--json", "--resolve", "keep-both"}}));
  EXPECT_EQ(engine_->state(), SyncState::idle());
  ASSERT_TRUE(engine_->lastSyncResult().has_value());
  EXPECT_EQ(summary(*engine_->lastSyncResult()), "2 pushed, 1 pulled");
  // Two pushed files and one pulled file make three changes.
  EXPECT_EQ(engine_->lastFileChanges().size(), 3);
  ASSERT_EQ(engine_->lastConflicts().size(), 1);
  EXPECT_EQ(engine_->lastConflicts()[0].renamedTo, "_c.txt");
  EXPECT_TRUE(engine_->lastSyncTime().isValid());
  EXPECT_TRUE(engine_->pendingChanges().isEmpty());
  EXPECT_TRUE(engine_->fileStatuses().isEmpty());
  EXPECT_EQ(engine_->syncProgress(), std::nullopt);
  EXPECT_EQ(engine_->remoteStatus(), (RemoteStatusInfo{}));  // from the refresh after the run
  EXPECT_EQ(completed_.size(), 1);
  // The file event during the run caused no local refresh: only the two full ones ran.
  QTest::qWait(700);
  EXPECT_EQ(runsOf(fake_, "status").size(), 2);
}

TEST(SyncEngineExitStatus, Table) {
  QTemporaryDir dir;
  const QString folder = dir.path();
  // Each case runs its own FakeKiv and engine, so the call counts and states of one case cannot
  // leak into the next.
  struct Case {
    const char* name;
    QString script;
    bool manual;
    SyncState state;
    std::optional<QString> error;  // of lastSyncResult, when one is recorded
    bool recorded;
    bool succeeded;
  };
  const Case cases[] = {
      {"error event", "out {\"type\":\"error\",\"error\":\"Pull phase failed: x\"}\nexit 1\n", true,
       SyncState::error("Pull phase failed: x"), "Pull phase failed: x", true, false},
      {"error event without text", "out {\"type\":\"error\"}\nexit 1\n", true,
       SyncState::error("Unknown error"), "Unknown error", true, false},
      {"failure without event", "exit 1\n", true, SyncState::error("Sync failed"), "Sync failed",
       true, false},
      {"not signed in", "exit 2\n", true, SyncState::notAuthenticated(), std::nullopt, false,
       false},
      {"offline", "exit 3\n", true, SyncState::networkError(), "Network unavailable", true, false},
      {"interrupted", "exit 4\n", true, SyncState::idle(), "Sync interrupted", true, false},
      {"automatic run", "exit 4\n", false, SyncState::idle(), "Sync interrupted", true, false},
      {"up to date", "out {\"type\":\"success\",\"message\":\"Everything up to date\"}\n", true,
       SyncState::idle(), std::nullopt, true, true},
      {"no events", "exit 0\n", true, SyncState::idle(), std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKiv fake;
    fake.setScript("status", 1, statusLine({"M a.txt"}));
    SyncEngine engine(RepoBinding{"r1", "photos", "Photos", folder}, folder, kServer);
    int callbacks = 0;
    engine.setOnManualSyncComplete([&](const SyncResult&) { ++callbacks; });
    QFuture<void> loaded = engine.refreshStatus();
    ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    fake.setScript("sync", c.script);
    engine.syncNow(c.manual);
    ASSERT_TRUE(waitUntil([&] { return !engine.isSyncing(); }));

    EXPECT_EQ(engine.state(), c.state);
    EXPECT_EQ(engine.lastSyncResult().has_value(), c.recorded);
    if (engine.lastSyncResult()) {
      EXPECT_EQ(engine.lastSyncResult()->error, c.error);
    }
    // The callback fires only when the run was manual and a result was recorded.
    EXPECT_EQ(callbacks, c.manual && c.recorded ? 1 : 0);
    EXPECT_EQ(engine.lastSyncTime().isValid(), c.succeeded);
    // A failed run keeps the pending list; a successful one empties it.
    EXPECT_EQ(engine.pendingChanges().size(), c.succeeded ? 0 : 1);
    EXPECT_EQ(engine.syncProgress(), std::nullopt);
  }
}

TEST_F(SyncEngineTest, OnlySelectedPathsSyncAndPreview) {
  loadPending({"A a.txt", "M b.txt", "M c.txt"});
  engine_->setSelected("b.txt", false);
  // The first sync run answers the dry run with a plan. The second fails with exit 1, so the
  // second preview yields nothing. syncToEnd then runs the real sync as the third run.
  fake_.setScript("sync", 1,
                  "out {\"type\":\"plan\",\"toPush\":2,\"conflicts\":1,"
                  "\"conflictFiles\":[\"c.txt\"]}\n");
  fake_.setScript("sync", 2, "exit 1\n");

  QFuture<std::optional<SyncPreview>> preview = engine_->preview();
  ASSERT_TRUE(waitUntil([&] { return preview.isFinished(); }));
  // Only toPush (2) and the conflicts (1, on c.txt) are set by the plan; the other fields stay
  // zero.
  EXPECT_EQ(preview.result(), (SyncPreview{2, 0, 0, 0, 1, {"c.txt"}}));
  QFuture<std::optional<SyncPreview>> failed = engine_->preview();
  ASSERT_TRUE(waitUntil([&] { return failed.isFinished(); }));
  EXPECT_EQ(failed.result(), std::nullopt);
  syncToEnd();

  // With b.txt deselected, each remaining selected path gets its own "--only" pair, in path order.
  // The same pairs go to the dry run and to the real sync.
  const QStringList only{"--only", "a.txt", "--only", "c.txt"};
  QList<QStringList> runs = runsOf(fake_, "sync");
  ASSERT_EQ(runs.size(), 3);
  EXPECT_EQ(runs[0], QStringList({folder(), "--json", "--dry-run"}) + only);
  EXPECT_EQ(runs[2], QStringList({folder(), "--json", "--resolve", "keep-both"}) + only);
}

TEST_F(SyncEngineTest, BurstOfFileEventsRefreshesOnce) {
  QFile(QDir(folder()).filePath("a.txt")).open(QIODevice::WriteOnly);
  // Changes inside ".kiv" and to the folder itself are not relevant and must not schedule a
  // refresh.
  engine_->handleFileEvents({folder() + "/.kiv/index", folder()});  // nothing relevant
  for (int i = 0; i < 10; ++i) {
    engine_->handleFileEvents({folder() + "/a.txt"});
    QTest::qWait(30);
  }
  // About 600 ms after the first event, and about 300 ms after the last, no refresh has run yet.
  QTest::qWait(300);
  EXPECT_TRUE(runsOf(fake_, "status").isEmpty());  // still within the quiet time
  ASSERT_TRUE(waitUntil([&] { return !runsOf(fake_, "status").isEmpty(); }, 2s));
  QTest::qWait(700);
  // Exactly one local status run for the whole burst, even after another 700 ms.
  EXPECT_EQ(runsOf(fake_, "status"), (QList<QStringList>{{folder(), "--json"}}));
}

TEST_F(SyncEngineTest, DiscardRunsInTheFolderAndReportsFailure) {
  loadPending({"M docs/a.txt"});
  fake_.setScript("discard", 1, "exit 0\n");
  fake_.setScript("status", 2, statusLine({}));
  engine_->discard("docs/a.txt");
  ASSERT_TRUE(waitUntil([&] { return engine_->pendingChanges().isEmpty(); }));
  // Call 0 is the status run of loadPending, so call 1 is the discard.
  FakeKiv::Call discard = fake_.calls().value(1);
  EXPECT_EQ(discard.arguments.mid(2), (QStringList{"discard", "docs/a.txt", "--json"}));
  // Compared as canonical paths, so the same directory reached through different spellings or
  // links still matches.
  EXPECT_EQ(QDir(discard.workingDirectory).canonicalPath(), QDir(folder()).canonicalPath());
  // A successful discard is followed by a local refresh, which empties the pending list.
  EXPECT_EQ(runsOf(fake_, "status").value(1), (QStringList{folder(), "--json"}));

  fake_.setScript("discard", 2, "exit 1\n");
  engine_->discard("docs/a.txt");
  ASSERT_TRUE(waitUntil([&] { return engine_->state().kind == SyncState::Kind::Error; }));
  // The message names only the file name "a.txt", not "docs/a.txt". A discard failure sets the
  // engine's state to an error.
  EXPECT_EQ(engine_->state(), SyncState::error("Failed to discard a.txt"));
}

TEST(SyncEngineDiscard, FailureCarriesKivsReason) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QString script;
    QString message;
  };
  // The reason in an error event wins over standard error. Standard error text is trimmed of
  // surrounding spaces. With neither, the bare message remains.
  const Case cases[] = {
      {"error event",
       "out {\"type\":\"error\",\"protocol\":1,\"error\":\"No changes to discard for a.txt\"}\n"
       "err ERROR: ignored when an event says it\nexit 1\n",
       "Failed to discard a.txt: No changes to discard for a.txt"},
      {"standard error only", "err   Cannot discard a.txt: unsafe path  \nexit 1\n",
       "Failed to discard a.txt: Cannot discard a.txt: unsafe path"},
      {"nothing said", "exit 1\n", "Failed to discard a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKiv fake;
    fake.setScript("discard", c.script);
    SyncEngine engine(RepoBinding{"r1", "photos", "Photos", dir.path()}, dir.path(), kServer);
    engine.discard("docs/a.txt");
    ASSERT_TRUE(waitUntil([&] { return engine.state().kind == SyncState::Kind::Error; }));
    EXPECT_EQ(engine.state(), SyncState::error(c.message));
  }
}

// The engine as the coordinator runs it: watching, and checking the server on its own.
class WatchingEngineTest : public SyncEngineTest {
 protected:
  // Kept short so that several background checks fit into a test's few seconds.
  static constexpr auto kInterval = 60ms;
  void start() {
    engine_->setRemoteCheckInterval(kInterval);
    engine_->startWatching();
  }
  // Only full refreshes pass "--remote", so this counts the server checks.
  int remoteChecks() const {
    return static_cast<int>(std::ranges::count_if(
        runsOf(fake_, "status"), [](const QStringList& run) { return run.contains("--remote"); }));
  }
};

TEST_F(WatchingEngineTest, ChecksTheServerWhileIdleButNeverDuringASync) {
  fake_.setScript("status", statusLine({}, R"({"toPull":2})"));
  start();
  ASSERT_TRUE(waitUntil([&] { return remoteChecks() >= 3; }, 5s));
  // At a spread factor of 1.0 the delay for 60 ms is 66 ms, a tenth more, so the checks stay close
  // to the interval in these tests.
  EXPECT_EQ(remoteCheckDelay(kInterval, 1.0), 66ms);  // so the spread stays small in here
  EXPECT_EQ(engine_->remoteStatus()->toPull, 2);      // shown without anyone asking
  EXPECT_EQ(engine_->state(), SyncState::idle());

  fake_.setScript("sync", "waitfile " + fake_.path("go") + "\n");
  engine_->syncNow(false);
  // A check that was already running when the sync started may still finish and be counted, so the
  // baseline is taken after this pause.
  QTest::qWait(100);  // a check under way when the sync started may still finish
  const int atSyncStart = remoteChecks();
  QTest::qWait(10 * kInterval.count());
  EXPECT_EQ(remoteChecks(), atSyncStart);
  EXPECT_EQ(engine_->state(), SyncState::syncing());

  fake_.touch("go");
  ASSERT_TRUE(waitUntil([&] { return !engine_->isSyncing(); }));
  const int afterSync = remoteChecks();  // the run's own refresh included
  // The one extra check is the full refresh that follows the successful run; the timer itself
  // added none during the run.
  EXPECT_EQ(afterSync, atSyncStart + 1);
  ASSERT_TRUE(waitUntil([&] { return remoteChecks() >= afterSync + 2; }, 5s));

  engine_->stopWatching();
  // After stopWatching no new check starts, but one that had already started may still be counted.
  QTest::qWait(200);  // a check already started may end
  const int stopped = remoteChecks();
  QTest::qWait(10 * kInterval.count());
  EXPECT_EQ(remoteChecks(), stopped);
}

TEST_F(WatchingEngineTest, OfflineWhileTheServerIsOutOfReach) {
  const QString reachable = statusLine({"M a.txt"}, R"({"toPull":2})");
  fake_.setScript("status", 1, reachable);
  // Run 2 cannot reach the server (exit 3), which sets offline. Run 3 succeeds with a warning and
  // a null remote, so it brings local changes but no remote answer. Run 4 fails with exit 1. Every
  // later run waits for "back" and then answers with the reachable status.
  fake_.setScript("status", 2, "err network unreachable\nexit 3\n");
  // As kiv says it: a warning, then the local changes without a remote part, exit 0.
  fake_.setScript(
      "status", 3,
      R"(out {"type":"warn","protocol":1,"message":"Remote check skipped: network error"})"
      "\n" +
          statusLine({"M a.txt", "A b.txt"}, "null"));
  fake_.setScript("status", 4, "exit 1\n");  // answered, but not successfully
  fake_.setScript("status", "waitfile " + fake_.path("back") + "\n" + reachable);
  QList<bool> seen;
  QObject::connect(engine_.get(), &SyncEngine::offlineChanged,
                   [&] { seen.append(engine_->isOffline()); });
  start();

  ASSERT_TRUE(waitUntil([&] { return engine_->isOffline(); }, 5s));
  EXPECT_EQ(engine_->remoteStatus(), std::nullopt);  // nothing stale is shown
  EXPECT_EQ(engine_->pendingChanges().size(), 1);
  EXPECT_EQ(engine_->state(), SyncState::idle());  // refreshes never change the state
  ASSERT_TRUE(waitUntil([&] { return remoteChecks() >= 5; }, 5s));
  // Neither run 3's skipped remote check nor run 4's failure counts as an answer from the server,
  // so offline stays set.
  EXPECT_TRUE(engine_->isOffline());               // the failure of the 4th check answered nothing
  EXPECT_EQ(engine_->pendingChanges().size(), 2);  // the 3rd still brought the local changes
  fake_.touch("back");
  ASSERT_TRUE(waitUntil([&] { return !engine_->isOffline(); }, 5s));
  EXPECT_EQ(engine_->remoteStatus()->toPull, 2);
  // offlineChanged fired only on real changes: once for going offline and once for coming back.
  EXPECT_EQ(seen, (QList<bool>{true, false}));
  EXPECT_EQ(engine_->state(), SyncState::idle());
}

TEST_F(SyncEngineTest, ASuccessfulSyncClearsOffline) {
  // A full refresh whose kiv exits with 3 marks the engine offline.
  fake_.setScript("status", 1, "exit 3\n");
  refresh(engine_->refreshStatus());
  ASSERT_TRUE(engine_->isOffline());
  refresh(engine_->refreshLocalStatus());  // asks no server: says nothing about it
  EXPECT_TRUE(engine_->isOffline());
  syncToEnd();
  // The successful sync and its refresh count as an answer from the server.
  EXPECT_FALSE(engine_->isOffline());
}

TEST_F(WatchingEngineTest, LostEventsRescanAndLeaveANoteUntilTheNextSuccess) {
  // With a one-hour interval, the only automatic check is the one startWatching makes, so the
  // status runs counted below come from the test's own events.
  engine_->setRemoteCheckInterval(1h);  // only the refreshes this test makes
  engine_->startWatching();
  ASSERT_TRUE(waitUntil([&] { return remoteChecks() == 1 && engine_->isWatching(); }));
  QTest::qWait(100);
  fake_.setScript("status", statusLine({"A lost.txt"}));

  engine_->fileWatcher()->simulateQueueOverflow();
  ASSERT_TRUE(waitUntil([&] { return engine_->pendingChanges().size() == 1; }, 5s));
  // The rescan is a local refresh.
  EXPECT_EQ(runsOf(fake_, "status").last(), (QStringList{folder(), "--json"}));  // the rescan
  EXPECT_TRUE(engine_->changesMayBeLate());  // the rescan itself does not clear it

  // The second loss adds one more rescan, which is status run 3, and leaves the single note in
  // place.
  engine_->handleWatcherOverflow();  // a second loss: still one note
  QTest::qWait(100);
  EXPECT_TRUE(engine_->changesMayBeLate());
  ASSERT_TRUE(waitUntil([&] { return runsOf(fake_, "status").size() == 3; }, 5s));
  QTest::qWait(100);
  EXPECT_TRUE(engine_->changesMayBeLate());

  refresh(engine_->refreshLocalStatus());
  // This is a successful refresh while the whole tree is watched, so it clears the note.
  EXPECT_FALSE(engine_->changesMayBeLate());
  EXPECT_EQ(engine_->state(), SyncState::idle());
}

TEST_F(WatchingEngineTest, RunningOutOfWatchesKeepsTheNoteWhileWatchesLack) {
  engine_->setRemoteCheckInterval(1h);
  engine_->startWatching();
  ASSERT_TRUE(waitUntil([&] { return remoteChecks() == 1 && engine_->isWatching(); }));
  // A limit of one watch covers the folder itself, so a new subdirectory cannot be watched.
  engine_->fileWatcher()->setWatchLimitForTesting(1);  // the folder itself, nothing more

  ASSERT_TRUE(QDir(folder()).mkpath("album"));  // its watch is refused
  ASSERT_TRUE(waitUntil([&] { return engine_->changesMayBeLate(); }, 5s));
  ASSERT_TRUE(waitUntil([&] { return runsOf(fake_, "status").size() == 2; }, 5s));  // rescan
  EXPECT_FALSE(engine_->fileWatcher()->watchesWholeTree());
  refresh(engine_->refreshStatus());
  // The full refresh succeeds, but the note stays because the watcher still does not cover the
  // whole tree.
  EXPECT_TRUE(engine_->changesMayBeLate());  // still blind to the new directory

  engine_->fileWatcher()->setWatchLimitForTesting(-1);  // watches to spare again
  refresh(engine_->refreshStatus());
  EXPECT_TRUE(engine_->fileWatcher()->watchesWholeTree());
  // Once the limit is lifted, the refresh finds the whole tree watched and clears the note.
  EXPECT_FALSE(engine_->changesMayBeLate());
}

TEST(SyncEngineNoFolder, DoesNothingWithoutAFolder) {
  FakeKiv fake;
  // The folder path is nullopt, so the engine has no folder. The id still comes from the binding,
  // and with the other fields empty it equals "/nowhere".
  SyncEngine engine(RepoBinding{"", "", "Gone", "/nowhere"}, std::nullopt, kServer);
  EXPECT_EQ(engine.id(), "/nowhere");
  EXPECT_EQ(engine.state(), SyncState::noFolder());
  engine.syncNow(true);
  EXPECT_EQ(engine.state(), SyncState::noFolder());
  EXPECT_FALSE(engine.isSyncing());
  QFuture<std::optional<SyncPreview>> preview = engine.preview();
  // Without a folder the preview future is already finished when it is returned, and it holds
  // nothing.
  EXPECT_TRUE(preview.isFinished());
  EXPECT_EQ(preview.result(), std::nullopt);
  engine.startWatching();
  EXPECT_FALSE(engine.isWatching());
  // Neither the sync request, the preview nor startWatching ran kiv.
  EXPECT_TRUE(fake.calls().isEmpty());
}

}  // namespace
}  // namespace kiv::tray
