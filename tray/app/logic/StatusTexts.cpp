/*
 * Turns the coordinator's aggregate state and counts into the icon's symbol and the header's text
 * and colour. The icon, the text and the colour all pass the state through shownKind, so an
 * offline repo shows as NetworkError in all three at once, while headerOffersSignIn reads the raw
 * kind. Symbols and colours are plain strings for the view layer to map.
 */
#include "app/logic/StatusTexts.h"

#include <QDir>
#include <QUuid>

namespace kiv::tray {
namespace {

// An unreachable server outweighs an idle overall state, nothing else.
SyncState::Kind shownKind(const SyncState& aggregateState, bool anyOffline) {
  SyncState::Kind kind = aggregateState.kind;
  // Pulling counts as quiet too, so the offline flag turns an Idle or a Pulling state into
  // NetworkError; every other kind passes through.
  bool quiet = kind == SyncState::Kind::Idle || kind == SyncState::Kind::Pulling;
  return anyOffline && quiet ? SyncState::Kind::NetworkError : kind;
}

}  // namespace

QString statusIconSymbol(const SyncState& aggregateState, qint64 totalRemoteChanges,
                         bool anyOffline) {
  switch (shownKind(aggregateState, anyOffline)) {
    case SyncState::Kind::Syncing:
    case SyncState::Kind::Pulling:
      return QStringLiteral("arrow.triangle.2.circlepath");
    case SyncState::Kind::Error:
      return QStringLiteral("exclamationmark.triangle");
    case SyncState::Kind::NotAuthenticated:
      return QStringLiteral("person.crop.circle.badge.questionmark");
    case SyncState::Kind::NoFolder:
      return QStringLiteral("folder.badge.questionmark");
    case SyncState::Kind::NetworkError:
      return QStringLiteral("wifi.slash");
    case SyncState::Kind::Idle:
      break;
  }
  // Reached only for Idle: one or more remote changes give the download symbol, none the
  // checkmark.
  return totalRemoteChanges >= 1 ? QStringLiteral("arrow.down.circle")
                                 : QStringLiteral("checkmark.circle");
}

QString syncAnimationSymbol(SyncProgress::Phase phase, int frame) {
  // Frame 0 gives the plain arrow, frame 3 the circled one; any phase other than Pulling shows
  // upward arrows.
  bool circled = frame % 2 != 0;
  if (phase == SyncProgress::Phase::Pulling) {
    return circled ? QStringLiteral("arrow.down.circle") : QStringLiteral("arrow.down");
  }
  return circled ? QStringLiteral("arrow.up.circle") : QStringLiteral("arrow.up");
}

QString initialStatusIconSymbol() { return QStringLiteral("arrow.triangle.2.circlepath"); }

QString signedOutIconSymbol() { return QStringLiteral("person.crop.circle.badge.xmark"); }

QString headerUserName(const User& user) {
  if (user.username) return u'@' + *user.username;
  return user.email;
}

QString headerStatusText(const HeaderFacts& facts) {
  // Any syncing repo decides the text before the state is looked at.
  if (facts.isAnySyncing) return QStringLiteral("Syncing...");
  switch (shownKind(facts.aggregateState, facts.anyOffline)) {
    case SyncState::Kind::NotAuthenticated:
      return QStringLiteral("Not authenticated");
    case SyncState::Kind::NoFolder:
      return QStringLiteral("No repos");
    case SyncState::Kind::NetworkError:
      return QStringLiteral("Offline");
    case SyncState::Kind::Error:
      return QStringLiteral("A repo needs attention");
    // Idle, Syncing and Pulling fall through to the counts: remote changes first, then pending
    // ones.
    default:
      break;
  }
  if (facts.totalRemoteChanges >= 1) return QStringLiteral("Updates available");
  if (facts.totalPendingChanges < 1) {
    // With no pending changes the repo count shows: 1 gives "1 repo · up to date", 3 gives "3
    // repos · up to date".
    return QString::number(facts.engineCount) + QStringLiteral(" repo") +
           (facts.engineCount == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" · up to date");
  }
  return QString::number(facts.totalPendingChanges) + QStringLiteral(" local changes");
}

QString headerStatusColor(const HeaderFacts& facts) {
  using Kind = SyncState::Kind;
  Kind kind = shownKind(facts.aggregateState, facts.anyOffline);
  // Blue for updates only when the shown kind is Idle; an offline repo makes it NetworkError,
  // which stays orange.
  if (facts.totalRemoteChanges >= 1 && kind == Kind::Idle) return QStringLiteral("blue");
  switch (kind) {
    case Kind::NotAuthenticated:
    case Kind::NoFolder:
    case Kind::NetworkError:
      return QStringLiteral("orange");
    case Kind::Idle:
      return QStringLiteral("green");
    case Kind::Error:
      return QStringLiteral("red");
    case Kind::Syncing:
    case Kind::Pulling:
      return QStringLiteral("blue");
  }
  return {};
}

bool headerOffersSignIn(const HeaderFacts& facts) {
  // Exactly when the status line reads "Not authenticated".
  return !facts.isAnySyncing && facts.aggregateState.kind == SyncState::Kind::NotAuthenticated;
}

QString relinkRowName(const RepoBinding& binding) {
  if (!binding.displayName.isEmpty()) return binding.displayName;
  // cleanPath drops a trailing slash first, so "/home/a/Photos/" yields "Photos".
  return QDir::cleanPath(binding.folderPath).section(u'/', -1);
}

SyncNotification syncNotification(const SyncResult& result) {
  // Each call makes a new upper-case UUID without braces, so every notification gets its own
  // identifier.
  return {
      .title = QStringLiteral("Kiv Sync"),
      .body = summary(result),
      .identifier =
          QStringLiteral("sync-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
  };
}

}  // namespace kiv::tray
