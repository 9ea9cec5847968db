// The sign-in window's logic: send a magic link or verify a pasted token through the auth
// manager, and the status line that tells how it went. Also the reading of sign-in links
// ("kiv://verify?token=...") handed to the tray by the system.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <optional>

#include "auth/AuthManager.h"

namespace kiv::tray {

// The token of a sign-in link: scheme exactly "kiv", host exactly "verify", and the first query
// item named "token" with a value. Nothing for any other text.
std::optional<QString> verifyTokenFromLink(const QString& link);

class SignInModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
  // "secondary" at first, then "green" or "red"; progress texts keep the previous colour.
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY statusChanged)
  Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY statusChanged)
  Q_PROPERTY(bool verifyEnabled READ verifyEnabled NOTIFY statusChanged)

 public:
  static constexpr std::chrono::milliseconds kCloseDelay{500};

  // A sign-in that does not come through the window (a kiv:// link) ends its business all the
  // same: it shows "Signed in!" and closes, as after its own.
  explicit SignInModel(AuthManager* auth, QObject* parent = nullptr);

  const QString& statusText() const { return statusText_; }
  const QString& statusColor() const { return statusColor_; }
  bool sendEnabled() const { return sendEnabled_; }
  bool verifyEnabled() const { return verifyEnabled_; }

  // The buttons, with the fields' texts as typed (blank ones do nothing).
  Q_INVOKABLE void sendMagicLink(const QString& emailField);
  Q_INVOKABLE void verifyToken(const QString& tokenField);

 signals:
  void statusChanged();
  // Half a second after a successful sign-in: the window closes itself.
  void closeRequested();

 private:
  void setStatus(const QString& text, const std::optional<QString>& color = std::nullopt);
  void signedIn();
  void followSignIn();

  QPointer<AuthManager> auth_;
  QString statusText_;
  QString statusColor_ = QStringLiteral("secondary");
  bool sendEnabled_ = true;
  bool verifyEnabled_ = true;
  bool signedInShown_ = false;  // until the user is signed out again
};

}  // namespace kiv::tray
