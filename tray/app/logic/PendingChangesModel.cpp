/*
 * Mirrors the first maxRows_ pending changes of a SyncEngine as list rows, with path, change type,
 * selection and transfer status read from the engine. Selection is written back to the engine,
 * never to the rows directly. setEngine rebuilds the rows in one reset and subscribes to the
 * engine's three signals. From then on followChanges, followSelection and followStatuses patch the
 * rows with targeted insert, move, remove and dataChanged notifications. Rows flagged gone are
 * placeholders kept during a hold: the follow methods skip them, and setHolding(false) removes
 * them.
 */
#include "app/logic/PendingChangesModel.h"

#include <algorithm>

#include "sync/ModelVariants.h"

namespace kiv::tray {

PendingChangesModel::PendingChangesModel(qsizetype maxRows, QObject* parent)
    : QAbstractListModel(parent), maxRows_(maxRows) {
  // countChanged follows every insert, remove and reset. Moves are not connected because they keep
  // the count.
  connect(this, &QAbstractItemModel::rowsInserted, this, &PendingChangesModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &PendingChangesModel::countChanged);
  connect(this, &QAbstractItemModel::modelReset, this, &PendingChangesModel::countChanged);
}

void PendingChangesModel::setEngine(SyncEngine* engine) {
  if (engine == engine_) return;
  // Drops every connection from the old engine to this model, so its signals stop reaching the
  // follow slots.
  if (engine_) engine_->disconnect(this);
  // The engine swap and the row rebuild sit inside one reset, so views reread everything once.
  beginResetModel();
  engine_ = engine;
  rows_.clear();
  if (engine_) {
    const QList<PendingChange>& changes = engine_->pendingChanges();
    for (qsizetype i = 0; i < changes.size() && i < maxRows_; ++i) rows_.append(rowFor(changes[i]));
    connect(engine_, &SyncEngine::pendingChangesChanged, this, &PendingChangesModel::followChanges);
    connect(engine_, &SyncEngine::selectedPathsChanged, this,
            &PendingChangesModel::followSelection);
    connect(engine_, &SyncEngine::fileStatusesChanged, this, &PendingChangesModel::followStatuses);
  }
  endResetModel();
}

int PendingChangesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PendingChangesModel::data(const QModelIndex& index, int role) const {
  // Invalid or out-of-range indexes yield an empty QVariant.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const Row& row = rows_[index.row()];
  switch (role) {
    case PathRole:
      return row.path;
    case ChangeTypeRole:
      return toText(row.changeType);
    case SelectedRole:
      return row.selected;
    case FileStatusRole:
      return row.fileStatus;
    case GoneRole:
      return row.gone;
    default:
      return {};
  }
}

bool PendingChangesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Only the selected role is editable. The row's value changes later, when the engine signals and
  // followSelection runs.
  if (role != SelectedRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return false;
  setSelected(index.row(), value.toBool());
  return true;
}

QHash<int, QByteArray> PendingChangesModel::roleNames() const {
  return {{PathRole, "path"},
          {ChangeTypeRole, "changeType"},
          {SelectedRole, "selected"},
          {FileStatusRole, "fileStatus"},
          {GoneRole, "gone"}};
}

void PendingChangesModel::setSelected(int row, bool selected) {
  // Placeholders and out-of-range rows are ignored. engine_ is a QPointer, so a destroyed engine
  // reads as null here.
  if (engine_ && row >= 0 && row < rows_.size() && !rows_[row].gone) {
    engine_->setSelected(rows_[row].path, selected);
  }
}

void PendingChangesModel::keepPlaceOf(const QString& path) {
  // Paths are recorded only during a hold and stay recorded until the hold ends.
  if (holding_) keptPlaces_.insert(path);
}

void PendingChangesModel::setHolding(bool holding) {
  if (holding == holding_) return;
  holding_ = holding;
  if (!holding_) {
    keptPlaces_.clear();
    // Removal runs back to front, so the indexes of rows not yet visited stay valid, with one
    // remove notification per placeholder.
    for (qsizetype i = rows_.size() - 1; i >= 0; --i) {
      if (!rows_[i].gone) continue;
      beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
      rows_.removeAt(i);
      endRemoveRows();
    }
  }
  emit holdingChanged();
}

PendingChangesModel::Row PendingChangesModel::rowFor(const PendingChange& change) const {
  auto status = engine_->fileStatuses().constFind(change.path);
  // The status is an empty string when the engine has none for the path, and gone defaults to
  // false.
  return Row{change.path, change.changeType, engine_->selectedPaths().contains(change.path),
             status == engine_->fileStatuses().constEnd() ? QString() : toText(*status)};
}

// The shown list becomes the engine's first changes with as few row operations as it takes:
// rows of paths no longer shown go (or, while held, stay as placeholders where the user asked for
// that), then each position
// among the live rows is kept, moved into place or inserted. Placeholders stay where they stand.
void PendingChangesModel::followChanges() {
  if (!engine_) return;
  const QList<PendingChange>& all = engine_->pendingChanges();
  const qsizetype shown = std::min(all.size(), maxRows_);
  // Maps each shown path to its position in the engine's list. The first pass uses it for
  // membership and to revive placeholders.
  QHash<QString, qsizetype> wanted;
  wanted.reserve(shown);
  for (qsizetype i = 0; i < shown; ++i) wanted.insert(all[i].path, i);
  // This pass runs back to front so that removals do not shift rows not yet visited.
  for (qsizetype i = rows_.size() - 1; i >= 0; --i) {
    Row& row = rows_[i];
    const QModelIndex at = index(static_cast<int>(i));
    if (auto back = wanted.constFind(row.path); back != wanted.constEnd()) {
      if (row.gone) {  // the change came back while its placeholder stood
        row = rowFor(all[*back]);
        emit dataChanged(at, at);
      }
      continue;
    }
    // A kept row becomes a placeholder once, losing its selection and status. Later refreshes
    // leave it as it is.
    if (holding_ && keptPlaces_.contains(row.path)) {
      if (!row.gone) {
        row.gone = true;
        row.selected = false;
        row.fileStatus.clear();
        emit dataChanged(at, at, {GoneRole, SelectedRole, FileStatusRole});
      }
      continue;
    }
    beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
    rows_.removeAt(i);
    endRemoveRows();
  }
  // at is the slot for the next live row. For example, rows [a,b,c] against changes b,bb,c: pass
  // one removes a, giving [b,c]. b stays at 0, bb is not found from 1 onward and is inserted at 1,
  // and c is found at 2 with its type updated.
  qsizetype at = 0;
  for (qsizetype i = 0; i < shown; ++i) {
    while (at < rows_.size() && rows_[at].gone) ++at;
    const PendingChange& change = all[i];
    qsizetype from = at;
    while (from < rows_.size() && rows_[from].path != change.path) ++from;
    if (from == rows_.size()) {
      beginInsertRows({}, static_cast<int>(at), static_cast<int>(at));
      rows_.insert(at, rowFor(change));
      endInsertRows();
      ++at;
      continue;
    }
    if (from != at) {
      // from is always past at, so the row moves up to at. at is also the destination
      // beginMoveRows expects for an upward move.
      beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(at));
      rows_.move(from, at);
      endMoveRows();
    }
    // Only the type is patched here. Selection and status follow their own engine signals.
    if (rows_[at].changeType != change.changeType) {
      rows_[at].changeType = change.changeType;
      const QModelIndex changed = index(static_cast<int>(at));
      emit dataChanged(changed, changed, {ChangeTypeRole});
    }
    ++at;
  }
}

void PendingChangesModel::followSelection() {
  if (!engine_) return;
  const QSet<QString>& selected = engine_->selectedPaths();
  // Each live row whose selection differs gets its own dataChanged, so ticking one path notifies
  // one row. Placeholders keep selected false.
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    if (rows_[i].gone) continue;
    const bool now = selected.contains(rows_[i].path);
    if (rows_[i].selected == now) continue;
    rows_[i].selected = now;
    const QModelIndex changed = index(static_cast<int>(i));
    emit dataChanged(changed, changed, {SelectedRole});
  }
}

void PendingChangesModel::followStatuses() {
  if (!engine_) return;
  const QHash<QString, FileTransferStatus>& statuses = engine_->fileStatuses();
  // Same as followSelection, for transfer status: a path missing from the engine's map shows "".
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    if (rows_[i].gone) continue;
    auto it = statuses.constFind(rows_[i].path);
    QString now = it == statuses.constEnd() ? QString() : toText(*it);
    if (rows_[i].fileStatus == now) continue;
    rows_[i].fileStatus = std::move(now);
    const QModelIndex changed = index(static_cast<int>(i));
    emit dataChanged(changed, changed, {FileStatusRole});
  }
}

}  // namespace kiv::tray
