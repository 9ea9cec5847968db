/*
 * Checks the sync rules with table cases: the --only argument rule, how the selection follows a
 * status refresh, which file events count, and the bounds of the remote-check delay. Only the
 * file-event test touches the disk. It builds a real tree in a temporary directory so the
 * existing-directory check has something to find.
 */
#include "sync/SyncRules.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;

TEST(SyncRules, OnlyRule) {
  const QSet<QString> three{"a", "b", "c"};
  // All three of three pending paths selected, and none selected, both give no arguments, so the
  // whole folder syncs.
  EXPECT_EQ(onlyArguments(three, 3), QStringList());
  EXPECT_EQ(onlyArguments({}, 3), QStringList());
  // Two of three selected: the set {"c","a"} comes out sorted, with each path after its own
  // --only.
  EXPECT_EQ(onlyArguments({"c", "a"}, 3), (QStringList{"--only", "a", "--only", "c"}));
}

TEST(SyncRules, SelectionReconciliation) {
  struct Case {
    const char* name;
    QSet<QString> selected, current, known, want;
  };
  const Case cases[] = {
      {"first refresh ticks everything", {}, {"a", "b"}, {}, {"a", "b"}},
      {"unticked stays unticked while pending", {"b"}, {"a", "b"}, {"a", "b"}, {"b"}},
      {"new path ticked, gone path dropped", {"a", "b"}, {"b", "c"}, {"a", "b"}, {"b", "c"}},
      {"selection of a vanished list is emptied", {"a"}, {}, {"a"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconcileSelection(c.selected, c.current, c.known), c.want) << c.name;
  }
}

TEST(SyncRules, RelevantFileEvents) {
  QTemporaryDir dir;
  QDir root(dir.path());
  // A visible directory holding a hidden one, a hidden top-level directory and one file give each
  // rule a real path to accept or reject.
  root.mkpath("sub/.hidden");
  root.mkpath(".kiv");
  QFile(root.filePath("a.txt")).open(QIODevice::WriteOnly);
  struct Case {
    QString path;
    bool relevant;
  };
  const Case cases[] = {
      {root.filePath("a.txt"), true},
      {root.filePath("gone.txt"), true},  // a deleted file
      {root.filePath("sub"), false},      // a directory alone
      {root.filePath(".kiv/index"), false},
      {root.filePath(".DS_Store"), false},
      {root.filePath("sub/.hidden/x.txt"), false},
      {dir.path(), false},
      {dir.path() + "/", false},
      {dir.path() + "-other/a.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRelevantFileEvent(dir.path(), c.path), c.relevant) << c.path.toStdString();
    // Each case runs again with a trailing slash on the folder, so the result must not depend on
    // how the root is spelled.
    EXPECT_EQ(isRelevantFileEvent(dir.path() + "/", c.path), c.relevant) << c.path.toStdString();
  }
}

TEST(SyncRules, RemoteCheckDelayNeverComesEarly) {
  // Never sooner than the interval, at most a tenth later, whatever the random draw says.
  const std::pair<double, std::chrono::milliseconds> cases[] = {
      {0.0, 300s}, {0.5, 315s}, {1.0, 330s}, {-1.0, 300s}, {7.0, 330s}};
  for (const auto& [spread, want] : cases) {
    EXPECT_EQ(remoteCheckDelay(5min, spread), want) << spread;
  }
}

}  // namespace
}  // namespace kiv::tray
