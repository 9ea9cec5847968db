/*
 * Tests the platform FileWatcher against real temporary folders: one coalesced batch with no
 * duplicates on the creating thread, silence after stop and restart after it, reporting and
 * repairing lost events and missing watches through the test hooks, and a missing folder that
 * stays stopped.
 */
#include "sync/FileWatcher.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Creates or truncates the file; a failed open ends only this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(content);
}

// Directories made after start must be reported and then watched, and all changes of about a
// second arrive as one batch.
TEST(FileWatcherTest, OneCoalescedBatchIncludingDirectoriesCreatedLater) {
  QTemporaryDir root;
  QDir(root.path()).mkpath("existing");
  writeFile(root.filePath("existing/old.txt"), "old");
  QList<QStringList> batches;
  QList<QThread*> threads;
  auto watcher = FileWatcher::create(root.path(), [&](const QStringList& paths) {
    batches.append(paths);
    threads.append(QThread::currentThread());
  });
  watcher->start();
  ASSERT_TRUE(watcher->isRunning());

  QElapsedTimer clock;
  clock.start();
  // Both directories appear after the watcher started, so the watcher must add watches for them as
  // they show up.
  ASSERT_TRUE(QDir(root.path()).mkpath("new/nested"));
  writeFile(root.filePath("new/nested/file.txt"), "x");
  QFile::remove(root.filePath("existing/old.txt"));

  ASSERT_TRUE(waitUntil([&] { return !batches.isEmpty(); }, 5s));
  // With the default latency of 1000 ms, the first batch should not arrive much earlier than 800
  // ms.
  EXPECT_GE(clock.elapsed(), 800);  // gathered for about a second
  QTest::qWait(1500);               // and nothing trails behind
  ASSERT_EQ(batches.size(), 1);
  const QStringList& batch = batches[0];
  for (const char* path : {"new", "new/nested", "new/nested/file.txt", "existing/old.txt"}) {
    EXPECT_TRUE(batch.contains(root.filePath(path))) << path;
  }
  // removeDuplicates returns how many it removed, so 0 means each path appeared once.
  EXPECT_EQ(QStringList(batch).removeDuplicates(), 0);
  EXPECT_EQ(threads[0], QThread::currentThread());

  // The new directory is watched from now on.
  writeFile(root.filePath("new/nested/second.txt"), "y");
  ASSERT_TRUE(waitUntil([&] { return batches.size() == 2; }, 5s));
  EXPECT_TRUE(batches[1].contains(root.filePath("new/nested/second.txt")));
}

// Uses a 200 ms latency so that the 600 ms wait would have seen any batch.
TEST(FileWatcherTest, NothingAfterStop) {
  QTemporaryDir root;
  int calls = 0;
  auto watcher = FileWatcher::create(
      root.path(), [&](const QStringList&) { ++calls; }, 200ms);
  watcher->start();
  writeFile(root.filePath("a.txt"), "a");
  QTest::qWait(50);
  // a.txt was gathered but not yet delivered, so this checks that stop discards a pending batch;
  // the second stop must do nothing.
  watcher->stop();  // with a change already gathered
  watcher->stop();
  EXPECT_FALSE(watcher->isRunning());
  writeFile(root.filePath("b.txt"), "b");
  QTest::qWait(600);
  EXPECT_EQ(calls, 0);

  // Only c.txt's change should be counted, so exactly one call is expected.
  watcher->start();  // a stopped watcher can start again
  writeFile(root.filePath("c.txt"), "c");
  EXPECT_TRUE(waitUntil([&] { return calls == 1; }, 3s));
}

// A watch limit of 1 leaves "album" unwatched; the test checks the overflow report, the repair
// that lost events start, and that rewatch repairs without reporting.
TEST(FileWatcherTest, LostEventsAndMissingWatchesAreReportedAndRepaired) {
  QTemporaryDir root;
  ASSERT_TRUE(QDir(root.path()).mkpath("album"));
  int overflows = 0;
  QList<QStringList> batches;
  auto watcher = FileWatcher::create(
      root.path(), [&](const QStringList& paths) { batches.append(paths); }, 100ms);
  watcher->setOverflowCallback([&] { ++overflows; });
  watcher->setWatchLimitForTesting(1);  // the root only: "album" finds no watch left
  watcher->start();
  ASSERT_TRUE(watcher->isRunning());
  EXPECT_FALSE(watcher->watchesWholeTree());
  // Running out of watches is reported through the overflow callback alone, with no batch.
  ASSERT_TRUE(waitUntil([&] { return overflows == 1; }, 3s));
  EXPECT_TRUE(batches.isEmpty());  // a report with no paths of its own

  // album has no watch, so this file goes unreported.
  writeFile(root.filePath("album/unseen.txt"), "x");
  QTest::qWait(400);
  EXPECT_TRUE(batches.isEmpty());

  // Lost events make the watcher look for directories it lacks, now that watches are left.
  watcher->setWatchLimitForTesting(-1);
  // With the limit lifted, lost events make the watcher rewatch the tree and report the root
  // itself as the batch, besides the second overflow.
  watcher->simulateQueueOverflow();
  EXPECT_TRUE(watcher->watchesWholeTree());
  ASSERT_TRUE(waitUntil([&] { return overflows == 2 && batches.size() == 1; }, 3s));
  EXPECT_EQ(batches[0], QStringList{root.path()});
  writeFile(root.filePath("album/seen.txt"), "y");
  ASSERT_TRUE(waitUntil([&] { return batches.size() == 2; }, 3s));
  EXPECT_TRUE(batches[1].contains(root.filePath("album/seen.txt")));
  EXPECT_EQ(overflows, 2);

  // rewatch() repairs without reporting.
  watcher->setWatchLimitForTesting(0);
  ASSERT_TRUE(QDir(root.path()).mkpath("later"));
  ASSERT_TRUE(waitUntil([&] { return overflows == 3; }, 3s));
  watcher->setWatchLimitForTesting(-1);
  // Repairs the missing watch; the count staying at 3 shows rewatch reports nothing.
  watcher->rewatch();
  EXPECT_TRUE(watcher->watchesWholeTree());
  QTest::qWait(300);
  EXPECT_EQ(overflows, 3);
}

// The platform refuses a path that does not exist, so the watcher is expected to stay stopped.
TEST(FileWatcherTest, MissingFolderStaysStopped) {
  auto watcher = FileWatcher::create("/nonexistent/kiv-folder", [](const QStringList&) {});
  watcher->start();
  EXPECT_FALSE(watcher->isRunning());
}

}  // namespace
}  // namespace kiv::tray
