// The view model of one repo row: the row's texts and colours from its engine, and the sync
// button's press, which asks for confirmation before a sync that keeps conflict copies or deletes
// local files. The view holds only hover flags and shows the confirmation this model asks for.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "app/logic/PendingChangesModel.h"
#include "app/logic/RepoRowTexts.h"
#include "sync/SyncEngine.h"

namespace kiv::tray {

// Facts of the engine the row texts depend on.
RowFacts rowFacts(const SyncEngine& engine);

class RepoRowModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(kiv::tray::SyncEngine* engine READ engine WRITE setEngine NOTIFY engineChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
  Q_PROPERTY(bool hasWork READ hasWork NOTIFY changed)
  // A line under the header after the watcher lost track of changes; "" when none.
  Q_PROPERTY(QString lateChangesNote READ lateChangesNote NOTIFY changed)
  Q_PROPERTY(bool downloadOnly READ downloadOnly NOTIFY changed)
  Q_PROPERTY(QStringList remoteDeletions READ remoteDeletions NOTIFY changed)
  // Below the header: the progress while a sync transfers, else the button when there is work.
  Q_PROPERTY(bool showProgress READ showProgress NOTIFY changed)
  Q_PROPERTY(bool showSyncButton READ showSyncButton NOTIFY changed)
  Q_PROPERTY(QString syncButtonLabel READ syncButtonLabel NOTIFY changed)
  // "Checking..." while the dry run runs, else the label.
  Q_PROPERTY(QString syncButtonText READ syncButtonText NOTIFY changed)
  Q_PROPERTY(bool syncButtonEnabled READ syncButtonEnabled NOTIFY changed)
  Q_PROPERTY(bool isCheckingPreview READ isCheckingPreview NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
  Q_PROPERTY(QString currentFile READ currentFile NOTIFY changed)
  // The pending-changes list: header, rows shown (at most 50), the "and N more..." line ("" when
  // all are shown) and the select button's label.
  Q_PROPERTY(bool hasPendingChanges READ hasPendingChanges NOTIFY changed)
  Q_PROPERTY(QString changesHeader READ changesHeader NOTIFY changed)
  Q_PROPERTY(kiv::tray::PendingChangesModel* changeList READ changeList CONSTANT)
  Q_PROPERTY(QString moreChangesText READ moreChangesText NOTIFY changed)
  Q_PROPERTY(QString selectAllLabel READ selectAllLabel NOTIFY changed)
  Q_PROPERTY(QString removeTitle READ removeTitle NOTIFY changed)
  Q_PROPERTY(QString removeMessage READ removeMessage CONSTANT)
  // The confirmation the press asks for: "" (none), "conflict" or "delete"; its texts, and
  // whether its "Sync" button is destructive.
  Q_PROPERTY(QString confirmation READ confirmation NOTIFY changed)
  Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY changed)
  Q_PROPERTY(QString confirmationMessage READ confirmationMessage NOTIFY changed)
  Q_PROPERTY(bool confirmationDestructive READ confirmationDestructive NOTIFY changed)

 public:
  enum class Confirmation { None, Conflict, Delete };

  explicit RepoRowModel(SyncEngine* engine = nullptr, QObject* parent = nullptr);

  SyncEngine* engine() const { return engine_; }
  PendingChangesModel* changeList() const { return changeList_; }
  void setEngine(SyncEngine* engine);
  Confirmation confirmationKind() const { return confirmation_; }

  // The sync button: a dry run first when the server reports conflicts; then the conflict or
  // delete confirmation, or a manual sync at once.
  Q_INVOKABLE void pressSyncButton();
  // The confirmation's "Sync" and "Cancel". "Sync" on the conflict confirmation asks the delete
  // confirmation next when the sync would delete local files.
  Q_INVOKABLE void confirm();
  Q_INVOKABLE void dismissConfirmation();

  // A pending change's row, by the change's texts as the engine publishes them ("added", ...;
  // status "waiting", "transferring", "done" or empty for none): {symbol, letter, color,
  // spinning}.
  Q_INVOKABLE QVariantMap transferMark(const QString& changeType, const QString& status) const;
  Q_INVOKABLE QString fileTypeSymbol(const QString& path) const;
  Q_INVOKABLE QString fileName(const QString& path) const;
  Q_INVOKABLE QString fileNameColor(const QString& changeType) const;
  Q_INVOKABLE bool showsDiscardButton(bool hovered, const QString& status) const;
  Q_INVOKABLE QString discardTitle() const;
  Q_INVOKABLE QString discardMessage(const QString& path) const;

 signals:
  void engineChanged();
  void changed();

 private:
  RowFacts facts() const;
  QString statusText() const;
  QString statusColor() const;
  bool hasWork() const;
  QString lateChangesNote() const;
  bool downloadOnly() const;
  QStringList remoteDeletions() const;
  bool showProgress() const;
  bool showSyncButton() const;
  QString syncButtonLabel() const;
  QString syncButtonText() const;
  bool syncButtonEnabled() const;
  bool isCheckingPreview() const { return isCheckingPreview_; }
  QString progressText() const;
  double progressFraction() const;
  QString currentFile() const;
  bool hasPendingChanges() const { return engine_ && !engine_->pendingChanges().isEmpty(); }
  QString changesHeader() const;
  QString moreChangesText() const;
  QString selectAllLabel() const;
  QString removeTitle() const;
  QString removeMessage() const;
  QString confirmation() const;
  QString confirmationTitle() const;
  QString confirmationMessage() const;
  bool confirmationDestructive() const { return confirmation_ == Confirmation::Delete; }

  void setChecking(bool checking);
  void ask(Confirmation confirmation);

  QPointer<SyncEngine> engine_;
  PendingChangesModel* changeList_;  // a child
  bool isCheckingPreview_ = false;
  Confirmation confirmation_ = Confirmation::None;
  std::optional<SyncPreview> syncPreview_;
};

}  // namespace kiv::tray
