// What the status icon, the popover header, the re-link rows and the completion notification
// show, derived from the coordinator and the signed-in user. Pure functions; colours and symbols
// are logical names ("blue", "checkmark.circle") that the view layer maps to its own.
#pragma once

#include <QString>

#include "auth/User.h"
#include "bindings/RepoBinding.h"
#include "sync/SyncModels.h"

namespace kiv::tray {

// The icon's symbol for the overall state when no sync is transferring files. `anyOffline`: some
// repo's last check could not reach the server, which shows as offline while all are idle.
QString statusIconSymbol(const SyncState& aggregateState, qint64 totalRemoteChanges,
                         bool anyOffline = false);
// The icon while a sync transfers files: the plain arrow on even frames, the circled one on odd.
QString syncAnimationSymbol(SyncProgress::Phase phase, int frame);
// The icon shown before the first state is known.
QString initialStatusIconSymbol();
// The icon while nobody is signed in: no engine runs then, so the overall state says nothing.
QString signedOutIconSymbol();

// "@name" when the user has a user name, else the address.
QString headerUserName(const User& user);

// The parts of the coordinator the header's status line depends on.
struct HeaderFacts {
  bool isAnySyncing = false;
  SyncState aggregateState;
  qint64 totalRemoteChanges = 0;
  qint64 totalPendingChanges = 0;
  qsizetype engineCount = 0;
  bool anyOffline = false;
};
QString headerStatusText(const HeaderFacts& facts);
QString headerStatusColor(const HeaderFacts& facts);
// Whether the header offers "Sign In…" beside its status line: kiv turned the sign-in down (an
// expired or removed token), and signing in again is the way back.
bool headerOffersSignIn(const HeaderFacts& facts);

// A re-link row's name: the display name, else the folder's last path component.
QString relinkRowName(const RepoBinding& binding);

// The notification posted after a manual sync.
struct SyncNotification {
  QString title;       // "Kiv Sync"
  QString body;        // the result's summary
  QString identifier;  // "sync-" and a fresh UUID
};
SyncNotification syncNotification(const SyncResult& result);

}  // namespace kiv::tray
