#include "app/logic/PendingChangesModel.h"

#include <algorithm>

#include "sync/ModelVariants.h"

namespace kiv::tray {

PendingChangesModel::PendingChangesModel(qsizetype maxRows, QObject* parent)
    : QAbstractListModel(parent), maxRows_(maxRows) {}

void PendingChangesModel::setEngine(SyncEngine* engine) {
  if (engine == engine_) return;
  if (engine_) engine_->disconnect(this);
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
    default:
      return {};
  }
}

bool PendingChangesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != SelectedRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return false;
  setSelected(index.row(), value.toBool());
  return true;
}

QHash<int, QByteArray> PendingChangesModel::roleNames() const {
  return {{PathRole, "path"},
          {ChangeTypeRole, "changeType"},
          {SelectedRole, "selected"},
          {FileStatusRole, "fileStatus"}};
}

void PendingChangesModel::setSelected(int row, bool selected) {
  if (engine_ && row >= 0 && row < rows_.size()) engine_->setSelected(rows_[row].path, selected);
}

PendingChangesModel::Row PendingChangesModel::rowFor(const PendingChange& change) const {
  auto status = engine_->fileStatuses().constFind(change.path);
  return Row{change.path, change.changeType, engine_->selectedPaths().contains(change.path),
             status == engine_->fileStatuses().constEnd() ? QString() : toText(*status)};
}

// The shown list becomes the engine's first changes with as few row operations as it takes:
// rows of paths no longer shown go, then each position is kept, moved into place or inserted.
void PendingChangesModel::followChanges() {
  if (!engine_) return;
  const QList<PendingChange>& all = engine_->pendingChanges();
  const qsizetype shown = std::min(all.size(), maxRows_);
  QHash<QString, qsizetype> wanted;
  wanted.reserve(shown);
  for (qsizetype i = 0; i < shown; ++i) wanted.insert(all[i].path, i);
  for (qsizetype i = rows_.size() - 1; i >= 0; --i) {
    if (wanted.contains(rows_[i].path)) continue;
    beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
    rows_.removeAt(i);
    endRemoveRows();
  }
  for (qsizetype i = 0; i < shown; ++i) {
    const PendingChange& change = all[i];
    qsizetype at = i;
    while (at < rows_.size() && rows_[at].path != change.path) ++at;
    if (at == rows_.size()) {
      beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
      rows_.insert(i, rowFor(change));
      endInsertRows();
      continue;
    }
    if (at != i) {
      beginMoveRows({}, static_cast<int>(at), static_cast<int>(at), {}, static_cast<int>(i));
      rows_.move(at, i);
      endMoveRows();
    }
    if (rows_[i].changeType != change.changeType) {
      rows_[i].changeType = change.changeType;
      const QModelIndex changed = index(static_cast<int>(i));
      emit dataChanged(changed, changed, {ChangeTypeRole});
    }
  }
}

void PendingChangesModel::followSelection() {
  if (!engine_) return;
  const QSet<QString>& selected = engine_->selectedPaths();
  for (qsizetype i = 0; i < rows_.size(); ++i) {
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
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    auto it = statuses.constFind(rows_[i].path);
    QString now = it == statuses.constEnd() ? QString() : toText(*it);
    if (rows_[i].fileStatus == now) continue;
    rows_[i].fileStatus = std::move(now);
    const QModelIndex changed = index(static_cast<int>(i));
    emit dataChanged(changed, changed, {FileStatusRole});
  }
}

}  // namespace kiv::tray
