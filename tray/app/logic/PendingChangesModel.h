// The rows of a repo's pending-changes list: the first changes of its engine, each with its
// path, change type, selection and transfer status. It follows the engine in place (rows are
// inserted, moved, removed and changed, never all re-made), so hover and scroll survive a
// refresh, and it answers each row's selection from the engine's set: a list of any length
// costs the view the rows it shows.
//
// While held (the pointer is over the popover), a change the user discarded leaves its row in
// place as a placeholder when it goes, so the rows below do not slide up under the pointer and a
// second click lands where the user aimed; the placeholders go when the hold ends.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include "sync/SyncEngine.h"

namespace kiv::tray {

class PendingChangesModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool holding READ holding WRITE setHolding NOTIFY holdingChanged)
  // Rows shown, placeholders included.
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { PathRole = Qt::UserRole + 1, ChangeTypeRole, SelectedRole, FileStatusRole, GoneRole };

  // Shows at most `maxRows` changes.
  explicit PendingChangesModel(qsizetype maxRows, QObject* parent = nullptr);

  void setEngine(SyncEngine* engine);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  // Ticks or unticks the change in `row` (the engine keeps the selection); nothing for a
  // placeholder.
  Q_INVOKABLE void setSelected(int row, bool selected);

  // The row of `path` stays as a placeholder when its change goes during the current hold (the
  // user confirmed its discard); nothing without a hold.
  Q_INVOKABLE void keepPlaceOf(const QString& path);

  bool holding() const { return holding_; }
  // Ending the hold drops the placeholders.
  void setHolding(bool holding);
  int count() const { return rowCount(); }

 signals:
  void holdingChanged();
  void countChanged();

 private:
  struct Row {
    QString path;
    PendingChange::ChangeType changeType;
    bool selected;
    QString fileStatus;  // "" when none
    bool gone = false;   // a placeholder for a change that went during a hold
  };

  Row rowFor(const PendingChange& change) const;
  void followChanges();
  void followSelection();
  void followStatuses();

  const qsizetype maxRows_;
  QPointer<SyncEngine> engine_;
  QList<Row> rows_;
  bool holding_ = false;
  QSet<QString> keptPlaces_;
};

}  // namespace kiv::tray
