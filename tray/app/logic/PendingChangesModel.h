// The rows of a repo's pending-changes list: the first changes of its engine, each with its
// path, change type, selection and transfer status. It follows the engine in place (rows are
// inserted, moved, removed and changed, never all re-made), so hover and scroll survive a
// refresh, and it answers each row's selection from the engine's set: a list of any length
// costs the view the rows it shows.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QString>

#include "sync/SyncEngine.h"

namespace kiv::tray {

class PendingChangesModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { PathRole = Qt::UserRole + 1, ChangeTypeRole, SelectedRole, FileStatusRole };

  // Shows at most `maxRows` changes.
  explicit PendingChangesModel(qsizetype maxRows, QObject* parent = nullptr);

  void setEngine(SyncEngine* engine);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  // Ticks or unticks the change in `row` (the engine keeps the selection).
  Q_INVOKABLE void setSelected(int row, bool selected);

 private:
  struct Row {
    QString path;
    PendingChange::ChangeType changeType;
    bool selected;
    QString fileStatus;  // "" when none
  };

  Row rowFor(const PendingChange& change) const;
  void followChanges();
  void followSelection();
  void followStatuses();

  const qsizetype maxRows_;
  QPointer<SyncEngine> engine_;
  QList<Row> rows_;
};

}  // namespace kiv::tray
