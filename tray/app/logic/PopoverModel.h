// The view models of the status icon and of the popover, over the auth manager and the
// coordinator: the views read the coordinator only through them.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <chrono>

#include "app/logic/StatusTexts.h"
#include "auth/AuthManager.h"
#include "sync/SyncCoordinator.h"

namespace kiv::tray {

// The header's facts, from the coordinator.
HeaderFacts headerFacts(const SyncCoordinator& coordinator);

// The popover: signed-in or signed-out content, the header's user name and status line, the repo
// rows and the re-link rows.
class PopoverModel : public QObject {
  Q_OBJECT
  // The signed-in view shows only in the signedIn state (awaitingVerification is signed out).
  Q_PROPERTY(bool showsSignedIn READ showsSignedIn NOTIFY changed)
  Q_PROPERTY(QString userName READ userName NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
  // "Sign In…" beside the status line, while kiv turns the sign-in down.
  Q_PROPERTY(bool offersSignIn READ offersSignIn NOTIFY changed)
  Q_PROPERTY(bool hasRepos READ hasRepos NOTIFY changed)
  // The engines (SyncEngine objects), in binding order: a plain list, the list kind qmllint can
  // type. Announced only when the list itself changes, so the rows are not rebuilt on every
  // engine change.
  Q_PROPERTY(QVariantList engines READ engines NOTIFY enginesChanged)
  // Bindings that cannot run: maps as in ModelVariants, plus "name" for the re-link row.
  Q_PROPERTY(QVariantList relinkRows READ relinkRows NOTIFY relinkRowsChanged)

 public:
  PopoverModel(AuthManager* auth, SyncCoordinator* coordinator, QObject* parent = nullptr);

  bool showsSignedIn() const;
  QString userName() const;
  QString statusText() const;
  QString statusColor() const;
  bool offersSignIn() const;
  bool hasRepos() const;
  QVariantList engines() const;
  QVariantList relinkRows() const;

  // A row's remove button: drops the binding with that identity (an engine's id, or a re-link
  // row's id).
  Q_INVOKABLE void removeBinding(const QString& bindingId);

 signals:
  void changed();
  void enginesChanged();
  void relinkRowsChanged();

 private:
  QPointer<AuthManager> auth_;
  QPointer<SyncCoordinator> coordinator_;
};

// The status icon's symbol: signed out, the overall state, or alternating arrows while a sync
// transfers.
class StatusIconModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString symbol READ symbol NOTIFY symbolChanged)
  Q_PROPERTY(bool animating READ animating NOTIFY symbolChanged)

 public:
  static constexpr std::chrono::milliseconds kFrameInterval{500};

  // Follows every change of the coordinator, one turn of the event loop after it was announced;
  // a sign-in change shows at the next refresh.
  StatusIconModel(SyncCoordinator* coordinator, AuthManager* auth, QObject* parent = nullptr,
                  std::chrono::milliseconds frameInterval = kFrameInterval);

  const QString& symbol() const { return symbol_; }
  bool animating() const { return timer_.isActive(); }
  int frame() const { return frame_; }

  // The icon refresh: the state symbol, then the animation started or stopped. Also called when
  // the sign-in changes.
  Q_INVOKABLE void refresh();

 signals:
  void symbolChanged();

 private:
  void updateStatusIcon();
  void showFrame();
  void setSymbol(const QString& symbol);

  QPointer<SyncCoordinator> coordinator_;
  QPointer<AuthManager> auth_;
  QString symbol_ = initialStatusIconSymbol();
  QTimer timer_;
  int frame_ = 0;
};

}  // namespace kiv::tray
