/*
 * Checks the coordinator against a fake kiv whose replies are scripted per command, with bindings
 * kept in temporary settings: first the pure aggregation rules, then how bind, removeBinding,
 * start, stopAll, resumeAfterSignIn and setNetworkOnline shape the engines, the stored list and
 * the derived values. Engines run kiv in the background, so most checks wait on the event loop
 * through waitUntil instead of asserting at once.
 */
#include "sync/SyncCoordinator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "bindings/SettingsKeys.h"
#include "testing/Fakes.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::FakeBookmarks;
using testing::FakeConfigReader;
using testing::FakeKiv;
using testing::ScriptedRepoCLI;
using testing::waitUntil;

// Each case that has a winner lists it last, after a lower-ranked state, so a rule that just took
// the first state would fail. remoteTotal sums toPull, toDelete and conflicts: 2 + 1 + 1 gives 4,
// and no status gives 0.
TEST(SyncCoordinatorRules, AggregateState) {
  struct Case {
    const char* name;
    bool hasRepos;
    QList<SyncState> states;
    SyncState want;
  };
  const SyncState failed = SyncState::error("x");
  // A re-link entry alone makes hasRepos true with no engine states, which gives idle rather than
  // noFolder; kinds outside the ranking, such as pulling or noFolder, also fall through to idle.
  const Case cases[] = {
      {"no repos", false, {}, SyncState::noFolder()},
      {"only a re-link entry", true, {}, SyncState::idle()},
      {"syncing beats error", true, {failed, SyncState::syncing()}, SyncState::syncing()},
      {"error beats offline",
       true,
       {SyncState::networkError(), failed},
       SyncState::error("A repo failed to sync")},
      {"offline beats signed out",
       true,
       {SyncState::notAuthenticated(), SyncState::networkError()},
       SyncState::networkError()},
      {"signed out",
       true,
       {SyncState::idle(), SyncState::notAuthenticated()},
       SyncState::notAuthenticated()},
      {"pulling and no-folder engines count as idle",
       true,
       {SyncState::pulling(), SyncState::noFolder()},
       SyncState::idle()},
  };
  for (const Case& c : cases) EXPECT_EQ(aggregateStateOf(c.hasRepos, c.states), c.want) << c.name;
  EXPECT_EQ(remoteTotal(std::nullopt), 0);
  EXPECT_EQ(remoteTotal(RemoteStatusInfo{2, 1, 1, {}}), 4);
}

class SyncCoordinatorTest : public ::testing::Test {
 protected:
  SyncCoordinatorTest() {
    // Every engine's status run reports one local change and a remote status of toPull 2 and
    // conflicts 1, so each engine adds 1 to the pending total and 3 to the remote total.
    fake_.setScript("status", R"(out {"type":"status","changes":[{"path":"a.txt","change":"M"}],)"
                              R"("remote":{"toPull":2,"conflicts":1}})"
                              "\n");
    settings_ = testing::makeTempSettings(dir_);
    repoCLI_ = std::make_shared<ScriptedRepoCLI>();
    bookmarks_ = std::make_shared<FakeBookmarks>();
    coordinator_ = std::make_unique<SyncCoordinator>(
        BindingStore(settings_, std::make_shared<FakeConfigReader>()), repoCLI_,
        Preferences(settings_, bookmarks_), "https://kiv.test");
  }
  QString folder(const QString& name) {
    QDir(dir_.path()).mkpath(name);
    return dir_.filePath(name);
  }
  // A fresh store over the same settings, without a config reader, reads back exactly what the
  // coordinator persisted.
  QList<RepoBinding> stored() { return BindingStore(settings_, nullptr).load(); }
  QStringList engineIds() {
    QStringList ids;
    for (const SyncEngine* engine : coordinator_->engines()) ids << engine->id();
    return ids;
  }

  QTemporaryDir dir_;
  FakeKiv fake_;
  std::shared_ptr<QSettings> settings_;
  std::shared_ptr<ScriptedRepoCLI> repoCLI_;
  std::shared_ptr<FakeBookmarks> bookmarks_;
  std::unique_ptr<SyncCoordinator> coordinator_;
};

// A repo bound to a folder that another repo holds takes that entry's place in the list (r3 lands
// first, where r1 was); binding an already bound repo elsewhere moves it. The bookmark given for B
// opens access to B, and the rebuild after the move releases it.
TEST_F(SyncCoordinatorTest, BindReplacesTheFolderOrMovesTheRepo) {
  const QString a = folder("A"), b = folder("B");
  coordinator_->bind({"r1", "one", "One", "public"}, a, std::nullopt);
  coordinator_->bind({"r2", "two", "Two", "public"}, b, QByteArray("bm:" + b.toUtf8()));
  EXPECT_EQ(engineIds(), (QStringList{"r1", "r2"}));
  EXPECT_EQ(bookmarks_->started, QStringList{b});  // folder access through the bookmark

  coordinator_->bind({"r3", "three", "Three", "public"}, a, std::nullopt);        // A held r1
  coordinator_->bind({"r2", "two", "Two", "public"}, folder("C"), std::nullopt);  // r2 moves
  QList<RepoBinding> bindings = stored();
  ASSERT_EQ(bindings.size(), 2);
  EXPECT_EQ(bindings[0], (RepoBinding{"r3", "three", "Three", a, std::nullopt, false}));
  EXPECT_EQ(bindings[1].folderPath, folder("C"));
  EXPECT_EQ(engineIds(), (QStringList{"r3", "r2"}));
  EXPECT_TRUE(bookmarks_->stopped.contains(b));  // released when the engines were rebuilt

  coordinator_->removeBinding("r3");
  EXPECT_EQ(engineIds(), QStringList{"r2"});
  EXPECT_EQ(stored().size(), 1);
}

TEST_F(SyncCoordinatorTest, UnusableBindingsWaitForRelinking) {
  // Three stored bindings: one whose folder does not exist, one already flagged for re-linking
  // with no repo, and one usable; only the last gets an engine.
  const QList<RepoBinding> bindings{
      {"r1", "one", "One", dir_.filePath("deleted"), std::nullopt, false},
      {"", "", "", folder("Unknown"), std::nullopt, true},
      {"r2", "two", "Two", folder("Two"), std::nullopt, false},
  };
  BindingStore(settings_, nullptr).save(bindings);
  coordinator_->start();

  EXPECT_EQ(engineIds(), QStringList{"r2"});
  ASSERT_EQ(coordinator_->needsRelink().size(), 2);
  EXPECT_TRUE(coordinator_->needsRelink()[0].needsRelink);
  EXPECT_EQ(stored(), bindings);  // the rebuild does not rewrite the list

  // A re-link entry with no repo is addressed by its folder path; removing it leaves the other two
  // stored bindings.
  coordinator_->removeBinding(folder("Unknown"));
  EXPECT_EQ(stored().size(), 2);
  // With no engines or re-link entries left, hasRepos is false and the aggregate falls back to
  // noFolder.
  coordinator_->stopAll();
  EXPECT_FALSE(coordinator_->hasRepos());
  EXPECT_EQ(coordinator_->aggregateState(), SyncState::noFolder());
}

// A legacy single-folder bookmark, which the config reader links to r9 with an old slug, becomes a
// binding on start; the server's repo list then renames it.
TEST_F(SyncCoordinatorTest, StartMigratesOnceAndRefreshesNames) {
  const QString legacy = folder("Legacy");
  settings_->setValue(settings::kFolderBookmark, QByteArray("bm:" + legacy.toUtf8()));
  auto reader = std::make_shared<FakeConfigReader>();
  reader->links[legacy] = {"r9", "old-slug"};
  coordinator_ = std::make_unique<SyncCoordinator>(BindingStore(settings_, reader), repoCLI_,
                                                   Preferences(settings_, bookmarks_), "u");
  repoCLI_->repos = QList<RepoInfo>{{"r9", "new-slug", "New Name", "public"}};

  coordinator_->start();
  ASSERT_EQ(engineIds(), QStringList{"r9"});
  SyncEngine* engine = coordinator_->engines()[0];
  ASSERT_TRUE(waitUntil([&] { return engine->displayName() == "New Name"; }));
  EXPECT_EQ(engine->slug(), "old-slug");  // engines keep the slug they were made with
  // The stored binding takes both the new slug and the new name, while the engine takes only the
  // name.
  EXPECT_EQ(stored().value(0).slug, "new-slug");
  EXPECT_EQ(stored().value(0).displayName, "New Name");

  coordinator_->removeBinding("r9");
  coordinator_->start();  // the migration does not repeat
  EXPECT_TRUE(engineIds().isEmpty());
}

// Two engines, each with the fixture's status (1 local change, 3 remote), give totals 2 and 6 once
// refreshAll has finished.
TEST_F(SyncCoordinatorTest, DerivedValuesFollowTheEngines) {
  coordinator_->bind({"r1", "one", "One", "public"}, folder("A"), std::nullopt);
  coordinator_->bind({"r2", "two", "Two", "public"}, folder("B"), std::nullopt);
  int changes = 0;
  QObject::connect(coordinator_.get(), &SyncCoordinator::changed, [&] { ++changes; });
  QFuture<void> all = coordinator_->refreshAll();
  ASSERT_TRUE(waitUntil([&] { return all.isFinished(); }));
  EXPECT_GT(changes, 0);  // engine changes are announced by the coordinator too
  EXPECT_EQ(coordinator_->totalPendingChanges(), 2);
  EXPECT_EQ(coordinator_->totalRemoteChanges(), 6);
  EXPECT_EQ(coordinator_->aggregateState(), SyncState::idle());
  EXPECT_EQ(coordinator_->activeProgress(), std::nullopt);

  QList<SyncResult> results;
  coordinator_->setOnAnySyncComplete([&](const SyncResult& r) { results << r; });
  // The run reports pulling file 1 of 3, blocks until the file go exists, then exits with code 3,
  // so progress can be read while it waits.
  fake_.setScript("sync",
                  "out {\"type\":\"pull\",\"file\":\"x\",\"current\":1,\"total\":3}\n"
                  "waitfile " +
                      fake_.path("go") + "\nexit 3\n");
  SyncEngine* second = coordinator_->engines()[1];
  second->syncNow(true);
  EXPECT_TRUE(coordinator_->isAnySyncing());
  ASSERT_TRUE(waitUntil([&] { return coordinator_->activeProgress().has_value(); }));
  EXPECT_EQ(coordinator_->activeProgress()->phase, SyncProgress::Phase::Pulling);
  fake_.touch("go");
  ASSERT_TRUE(waitUntil([&] { return !second->isSyncing(); }));
  // Exit code 3 leaves the engine in networkError, which outranks the other engine's idle; the
  // manual run's recorded result reaches the callback once.
  EXPECT_EQ(coordinator_->aggregateState(), SyncState::networkError());
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results[0].error, "Network unavailable");
}

// The QPointer lets the test compare engine identities across a rebuild, which resumeAfterSignIn
// performs only when some engine was turned away.
TEST_F(SyncCoordinatorTest, ReposTurnedAwayBySignInResumeAfterSigningInAgain) {
  coordinator_->bind({"r1", "one", "One", "public"}, folder("A"), std::nullopt);
  coordinator_->bind({"r2", "two", "Two", "public"}, folder("B"), std::nullopt);
  QPointer<SyncEngine> first = coordinator_->engines()[0];

  // Nobody was turned away: the engines stay as they are.
  coordinator_->resumeAfterSignIn();
  EXPECT_EQ(coordinator_->engines()[0], first.data());

  fake_.setScript("sync", "exit 2\n");  // the token expired
  first->syncNow(true);
  ASSERT_TRUE(waitUntil([&] { return !first->isSyncing(); }));
  // Exit code 2 leaves the first engine notAuthenticated, and with the other engine idle that
  // becomes the aggregate.
  ASSERT_EQ(coordinator_->aggregateState(), SyncState::notAuthenticated());

  // Rebuilt: the same ids in the same order, new objects, and the aggregate back to idle.
  coordinator_->resumeAfterSignIn();
  EXPECT_EQ(engineIds(), (QStringList{"r1", "r2"}));
  EXPECT_NE(coordinator_->engines()[0], first.data());
  EXPECT_EQ(coordinator_->aggregateState(), SyncState::idle());
}

// The network coming back starts every engine's server check at once, while idle; a syncing
// engine leaves it to its run's own refresh.
TEST_F(SyncCoordinatorTest, TheNetworkComingBackChecksTheServers) {
  // Counts the full refreshes asked of kiv (status runs with --remote), whatever started them:
  // watching, a background check, a sync's end or the network.
  auto remoteChecks = [&] {
    return std::ranges::count_if(fake_.calls(), [](const FakeKiv::Call& call) {
      return call.arguments.contains("status") && call.arguments.contains("--remote");
    });
  };
  coordinator_->bind({"r1", "one", "One", "public"}, folder("A"), std::nullopt);
  SyncEngine* engine = coordinator_->engines()[0];
  // Binding starts watching, whose first full refresh sets a remote status; the short wait lets it
  // settle before the count becomes the baseline.
  ASSERT_TRUE(waitUntil([&] { return engine->remoteStatus().has_value(); }));
  QTest::qWait(50);
  const qsizetype atStart = remoteChecks();

  // Online to online is no change and going offline checks nothing; only offline to online adds
  // one check.
  coordinator_->setNetworkOnline(true);  // online all along: nothing came back
  coordinator_->setNetworkOnline(false);
  QTest::qWait(100);
  EXPECT_EQ(remoteChecks(), atStart);
  coordinator_->setNetworkOnline(true);
  ASSERT_TRUE(waitUntil([&] { return remoteChecks() == atStart + 1; }));

  // The sync blocks until go exists, so the engine is still syncing when the network returns; that
  // return adds no check, and the run's end adds exactly one.
  fake_.setScript("sync", "waitfile " + fake_.path("go") + "\n");
  engine->syncNow(false);
  ASSERT_TRUE(engine->isSyncing());
  coordinator_->setNetworkOnline(false);
  coordinator_->setNetworkOnline(true);
  QTest::qWait(200);
  EXPECT_EQ(remoteChecks(), atStart + 1);
  fake_.touch("go");
  ASSERT_TRUE(waitUntil([&] { return !engine->isSyncing(); }));
  QTest::qWait(100);
  EXPECT_EQ(remoteChecks(), atStart + 2);  // the run's own refresh only
}

TEST_F(SyncCoordinatorTest, DroppedEnginesStopWatching) {
  coordinator_->bind({"r1", "one", "One", "public"}, folder("A"), std::nullopt);
  QPointer<SyncEngine> engine = coordinator_->engines()[0];
  EXPECT_TRUE(engine->isWatching());
  coordinator_->stopAll();
  ASSERT_TRUE(engine);  // deleted on the next turn of the event loop, not at once
  EXPECT_FALSE(engine->isWatching());
  ASSERT_TRUE(waitUntil([&] { return engine.isNull(); }));
}

}  // namespace
}  // namespace kiv::tray
