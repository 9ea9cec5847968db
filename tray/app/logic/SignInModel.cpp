/*
 * Reads sign-in links by hand where QUrl would change their case, and runs the sign-in window's
 * status line. sendMagicLink and verifyToken each disable their button, show a progress text and
 * continue on the auth manager's future. A success in either, and any sign-in the manager reports,
 * ends in signedIn, which a flag limits to one "Signed in!" and one delayed closeRequested until a
 * sign-out clears it. Every change to the texts and buttons goes out through the one statusChanged
 * signal.
 */
#include "app/logic/SignInModel.h"

#include <QTimer>
#include <QUrl>

#include "common/MainThread.h"

namespace kiv::tray {
namespace {

// The host as written: QUrl lower-cases it, and the link must match case exactly.
QString rawHost(const QString& link) {
  qsizetype start = link.indexOf(QStringLiteral("://"));
  if (start < 0) return {};
  start += 3;
  qsizetype end = start;
  while (end < link.size() && !QStringLiteral("/?#").contains(link[end])) ++end;
  QString authority = link.mid(start, end - start);
  authority = authority.section(u'@', -1);  // user information
  qsizetype colon = authority.lastIndexOf(u':');
  // A trailing ']' marks a bare IPv6 literal such as "[::1]", whose colons are not a port;
  // "[::1]:80" still loses ":80".
  if (colon >= 0 && !authority.endsWith(u']')) authority.truncate(colon);  // port
  return authority;
}

std::optional<QString> queryValue(const QString& query, const QString& name) {
  for (const QString& item : query.split(u'&')) {
    qsizetype equals = item.indexOf(u'=');
    QString key = QUrl::fromPercentEncoding(item.left(equals < 0 ? item.size() : equals).toUtf8());
    if (key != name) continue;
    if (equals < 0) return std::nullopt;  // the first such item decides, even without a value
    QString value = QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
    // An empty value, as in "token=", counts as no token.
    if (value.isEmpty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> verifyTokenFromLink(const QString& link) {
  QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (link.section(u':', 0, 0) != u"kiv") return std::nullopt;  // QUrl lower-cases the scheme
  if (rawHost(link) != u"verify") return std::nullopt;
  if (!url.hasQuery()) return std::nullopt;
  // The query stays fully encoded so that only real separators split it; queryValue decodes each
  // key and value afterwards.
  return queryValue(url.query(QUrl::FullyEncoded), QStringLiteral("token"));
}

SignInModel::SignInModel(AuthManager* auth, QObject* parent) : QObject(parent), auth_(auth) {
  if (auth_) connect(auth_, &AuthManager::isAuthenticatedChanged, this, &SignInModel::followSignIn);
}

void SignInModel::setStatus(const QString& text, const std::optional<QString>& color) {
  statusText_ = text;
  // Progress texts pass no colour, so the previous green or red stays until an answer sets a new
  // one.
  if (color) statusColor_ = *color;
  emit statusChanged();
}

void SignInModel::signedIn() {
  if (signedInShown_) {
    emit statusChanged();  // a button may have been enabled again
    return;
  }
  signedInShown_ = true;
  setStatus(QStringLiteral("Signed in!"), QStringLiteral("green"));
  // The timer is tied to this model, so it does not fire once the model is destroyed.
  QTimer::singleShot(kCloseDelay, this, &SignInModel::closeRequested);
}

// The window's own verify signs in through the manager too, so this also runs for it; the
// flag keeps that to one "Signed in!" and one close.
void SignInModel::followSignIn() {
  if (auth_->isAuthenticated()) {
    signedIn();
  } else {
    // Clearing the flag on sign-out lets the next sign-in show and close again.
    signedInShown_ = false;
  }
}

void SignInModel::sendMagicLink(const QString& emailField) {
  QString email = emailField.trimmed();
  if (email.isEmpty() || !auth_) return;
  // The flag changes before setStatus, so the one statusChanged it emits also publishes the
  // disabled button.
  sendEnabled_ = false;
  setStatus(QStringLiteral("Sending..."));
  continueOnMain(auth_->requestMagicLink(email), this, [this](const SignInResult<bool>& result) {
    // Re-enabled before any branch emits; when signedIn returns early, its bare emit is what
    // publishes this.
    sendEnabled_ = true;
    if (!result) {
      setStatus(QStringLiteral("Failed to send: ") + result.error().description(),
                QStringLiteral("red"));
    } else if (*result) {
      signedIn();
    } else {
      setStatus(QStringLiteral("Check your email!"), QStringLiteral("green"));
    }
  });
}

void SignInModel::verifyToken(const QString& tokenField) {
  QString token = tokenField.trimmed();
  if (token.isEmpty() || !auth_) return;
  verifyEnabled_ = false;
  setStatus(QStringLiteral("Verifying..."));
  continueOnMain(auth_->verify(token), this, [this](const SignInResult<void>& result) {
    verifyEnabled_ = true;
    if (!result) {
      setStatus(QStringLiteral("Verification failed: ") + result.error().description(),
                QStringLiteral("red"));
    } else {
      signedIn();
    }
  });
}

}  // namespace kiv::tray
