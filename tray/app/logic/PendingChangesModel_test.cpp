#include "app/logic/PendingChangesModel.h"

#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::FakeKiv;
using testing::waitUntil;

// A status whose changes are `paths`, each "path:A|M|D".
QString statusWith(const QStringList& changes) {
  QStringList items;
  for (const QString& c : changes) {
    items << QString(R"({"path":"%1","change":"%2"})").arg(c.section(':', 0, 0), c.section(':', 1));
  }
  return R"(out {"type":"status","changes":[)" + items.join(',') + "]}\n";
}

class PendingChangesModelTest : public ::testing::Test {
 protected:
  void refresh(const QStringList& changes) {
    fake_.setScript("status", statusWith(changes));
    QFuture<void> done = engine_.refreshLocalStatus();
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
  }
  QStringList shownPaths() const {
    QStringList out;
    for (int i = 0; i < model_.rowCount(); ++i) {
      out << model_.index(i).data(PendingChangesModel::PathRole).toString();
    }
    return out;
  }
  bool selectedAt(int row) const {
    return model_.index(row).data(PendingChangesModel::SelectedRole).toBool();
  }

  QTemporaryDir dir_;
  FakeKiv fake_;
  SyncEngine engine_{RepoBinding{"r1", "s", "Photos", dir_.path()}, dir_.path(), "u"};
  PendingChangesModel model_{3};
};

// A refresh edits the rows in place: rows of unchanged paths stay the same rows (a view keeps
// their delegates, hover and scroll), and only the cap's worth of changes is shown.
TEST_F(PendingChangesModelTest, RefreshesEditRowsInPlace) {
  model_.setEngine(&engine_);
  refresh({"a:A", "b:M", "c:D", "d:A"});
  EXPECT_EQ(shownPaths(), QStringList({"a", "b", "c"}));
  EXPECT_EQ(model_.index(2).data(PendingChangesModel::ChangeTypeRole).toString(), "deleted");
  EXPECT_TRUE(selectedAt(0));  // newly pending paths are ticked

  QPersistentModelIndex b(model_.index(1)), c(model_.index(2));
  QSignalSpy reset(&model_, &QAbstractItemModel::modelReset);
  QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);
  refresh({"c:M", "e:A", "b:M", "bb:A"});  // the engine lists them by path
  EXPECT_EQ(shownPaths(), QStringList({"b", "bb", "c"}));
  EXPECT_EQ(reset.count(), 0);
  ASSERT_TRUE(b.isValid() && c.isValid());
  EXPECT_EQ(b.row(), 0);
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(c.data(PendingChangesModel::ChangeTypeRole).toString(), "modified");
  EXPECT_GE(changed.count(), 1);

  refresh({});
  EXPECT_EQ(model_.rowCount(), 0);
}

// Ticking a row edits the engine's selection and changes that row's selected role alone.
TEST_F(PendingChangesModelTest, SelectionIsAnsweredPerRow) {
  model_.setEngine(&engine_);
  refresh({"a:A", "b:M", "c:D"});
  QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);
  model_.setSelected(1, false);
  EXPECT_FALSE(engine_.selectedPaths().contains("b"));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>({PendingChangesModel::SelectedRole}));
  EXPECT_FALSE(selectedAt(1));
  EXPECT_TRUE(selectedAt(0));

  EXPECT_TRUE(model_.setData(model_.index(1), true, PendingChangesModel::SelectedRole));
  EXPECT_TRUE(engine_.selectedPaths().contains("b"));
  engine_.toggleSelectAll();  // all were ticked: none now
  EXPECT_FALSE(selectedAt(0) || selectedAt(1) || selectedAt(2));
}

// While held, a change the user discarded leaves a placeholder in its row, so no row below
// moves; one that comes back takes its row again, and the placeholders go with the hold. Other
// changes that go (synced, say) take their rows with them.
TEST_F(PendingChangesModelTest, AHoldKeepsThePlacesOfDiscardedChanges) {
  model_.setEngine(&engine_);
  refresh({"a:A", "b:M", "c:D", "d:A"});
  auto gone = [&](int row) {
    return model_.index(row).data(PendingChangesModel::GoneRole).toBool();
  };
  model_.keepPlaceOf("b");  // no hold yet: no effect
  refresh({"a:A", "c:D", "d:A"});
  EXPECT_EQ(shownPaths(), QStringList({"a", "c", "d"}));

  refresh({"a:A", "b:M", "c:D", "d:A"});
  QPersistentModelIndex c(model_.index(2));
  QSignalSpy count(&model_, &PendingChangesModel::countChanged);
  model_.setHolding(true);
  model_.keepPlaceOf("b");
  model_.keepPlaceOf("a");
  refresh({"a:A", "c:D", "d:A"});  // b discarded: d, fourth, now fits the cap
  EXPECT_EQ(shownPaths(), QStringList({"a", "b", "c", "d"}));
  EXPECT_EQ(c.row(), 2);
  EXPECT_TRUE(gone(1));
  EXPECT_FALSE(gone(0) || gone(2) || gone(3));
  EXPECT_FALSE(selectedAt(1));
  model_.setSelected(1, true);  // a placeholder ticks nothing
  EXPECT_FALSE(engine_.selectedPaths().contains("b"));

  refresh({"b:M", "c:D"});  // a went too, d was synced, b came back
  EXPECT_EQ(shownPaths(), QStringList({"a", "b", "c"}));
  EXPECT_TRUE(gone(0));
  EXPECT_FALSE(gone(1));
  EXPECT_EQ(model_.index(1).data(PendingChangesModel::ChangeTypeRole).toString(), "modified");

  model_.setHolding(false);
  EXPECT_EQ(shownPaths(), QStringList({"b", "c"}));
  EXPECT_FALSE(gone(0) || gone(1));
  EXPECT_EQ(model_.count(), 2);
  EXPECT_GE(count.count(), 2);

  model_.setHolding(true);  // a new hold keeps no place asked for in the last one
  refresh({"c:D"});
  EXPECT_EQ(shownPaths(), QStringList({"c"}));
}
}  // namespace
}  // namespace kiv::tray
