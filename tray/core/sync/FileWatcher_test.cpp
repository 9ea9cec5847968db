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

void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(content);
}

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
  ASSERT_TRUE(QDir(root.path()).mkpath("new/nested"));
  writeFile(root.filePath("new/nested/file.txt"), "x");
  QFile::remove(root.filePath("existing/old.txt"));

  ASSERT_TRUE(waitUntil([&] { return !batches.isEmpty(); }, 5s));
  EXPECT_GE(clock.elapsed(), 800);  // gathered for about a second
  QTest::qWait(1500);               // and nothing trails behind
  ASSERT_EQ(batches.size(), 1);
  const QStringList& batch = batches[0];
  for (const char* path : {"new", "new/nested", "new/nested/file.txt", "existing/old.txt"}) {
    EXPECT_TRUE(batch.contains(root.filePath(path))) << path;
  }
  EXPECT_EQ(QStringList(batch).removeDuplicates(), 0);
  EXPECT_EQ(threads[0], QThread::currentThread());

  // The new directory is watched from now on.
  writeFile(root.filePath("new/nested/second.txt"), "y");
  ASSERT_TRUE(waitUntil([&] { return batches.size() == 2; }, 5s));
  EXPECT_TRUE(batches[1].contains(root.filePath("new/nested/second.txt")));
}

TEST(FileWatcherTest, NothingAfterStop) {
  QTemporaryDir root;
  int calls = 0;
  auto watcher = FileWatcher::create(
      root.path(), [&](const QStringList&) { ++calls; }, 200ms);
  watcher->start();
  writeFile(root.filePath("a.txt"), "a");
  QTest::qWait(50);
  watcher->stop();  // with a change already gathered
  watcher->stop();
  EXPECT_FALSE(watcher->isRunning());
  writeFile(root.filePath("b.txt"), "b");
  QTest::qWait(600);
  EXPECT_EQ(calls, 0);

  watcher->start();  // a stopped watcher can start again
  writeFile(root.filePath("c.txt"), "c");
  EXPECT_TRUE(waitUntil([&] { return calls == 1; }, 3s));
}

TEST(FileWatcherTest, MissingFolderStaysStopped) {
  auto watcher = FileWatcher::create("/nonexistent/kiv-folder", [](const QStringList&) {});
  watcher->start();
  EXPECT_FALSE(watcher->isRunning());
}

}  // namespace
}  // namespace kiv::tray
