// Who is signed in, as the tray shows it. kiv owns the token; the tray learns and changes the
// sign-in only by running kiv's sign-in commands, and remembers the address and user name so the
// next launch can show the user at once.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariant>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "auth/User.h"
#include "bindings/Preferences.h"
#include "bridge/CLIAuth.h"

namespace kiv::tray {

// Where kiv keeps its token: $XDG_CONFIG_HOME/kiv/auth_token, else ~/.config/kiv/auth_token;
// empty when neither variable is set.
QString cliTokenFilePath();
// The old tray's token file: ~/.config/kiv/auth_token.
QString defaultLegacyTokenPath();
// Whether `path` is kiv's own token file (compared after resolving links).
bool isCLITokenFile(const QString& path);

// Why a sign-in request failed: kiv could not run, or an AuthError.
struct SignInFailure {
  std::variant<CLILaunchError, AuthError> error;
  // What the sign-in window shows after "Failed to send: " or "Verification failed: ": kiv's
  // error text without kiv's own name for the failed step, which would repeat the window's.
  QString description() const;
  bool operator==(const SignInFailure&) const = default;
};
template <class T>
using SignInResult = std::expected<T, SignInFailure>;

class AuthManager : public QObject {
  Q_OBJECT
  // "signedOut", "awaitingVerification" or "signedIn".
  Q_PROPERTY(QString authState READ authStateText NOTIFY authStateChanged)
  // The address a magic link was sent to (awaitingVerification only).
  Q_PROPERTY(QString awaitingEmail READ awaitingEmail NOTIFY authStateChanged)
  Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
  // The signed-in user (a map of User's fields), or null.
  Q_PROPERTY(QVariant currentUser READ currentUserVariant NOTIFY currentUserChanged)

 public:
  // `legacyTokenPath`: the old tray's token file, handed over to kiv once (none: no hand-over).
  AuthManager(std::shared_ptr<CLIAuthRunning> cli, Preferences preferences,
              std::optional<QString> legacyTokenPath, QObject* parent = nullptr);

  const AuthState& authState() const { return authState_; }
  bool isAuthenticated() const { return isAuthenticated_; }
  const std::optional<User>& currentUser() const { return currentUser_; }

  // At launch: shows the remembered user at once, then hands a legacy token over and asks kiv
  // who is signed in. The future finishes when that background work has.
  Q_INVOKABLE QFuture<void> restoreSignIn();
  // Asks kiv for a magic link to `email` (already trimmed). True when kiv reports the user as
  // signed in already (no e-mail step); false when a link was sent.
  QFuture<SignInResult<bool>> requestMagicLink(const QString& email);
  // Signs in with a token or a whole magic link, passed to kiv unchanged.
  QFuture<SignInResult<void>> verify(const QString& token);
  // Signed out at once; kiv's logout runs in the background and its outcome is ignored.
  Q_INVOKABLE void signOut();

  // The two background steps of restoreSignIn.
  QFuture<void> migrateLegacyToken();
  QFuture<void> refreshFromCLI();

 signals:
  void authStateChanged();
  void isAuthenticatedChanged();
  void currentUserChanged();
  // kiv confirmed a signed-in user (a sign-in, or the check at launch), also when it is the user
  // already shown: a renewed sign-in changes no state but lets turned-away syncs run again.
  void signInConfirmed();

 private:
  QString authStateText() const { return toText(authState_.kind); }
  QString awaitingEmail() const { return authState_.email; }
  QVariant currentUserVariant() const;

  void applySignedIn(const QString& email, const std::optional<QString>& username);
  void applySignedOut();
  void setSignedIn(const User& user);
  void setSignedOut();
  void setAuthState(const AuthState& state);
  QFuture<void> handOverToken(const CLIRunOutcome& whoami);

  std::shared_ptr<CLIAuthRunning> cli_;
  Preferences preferences_;
  std::optional<QString> legacyTokenPath_;
  AuthState authState_ = AuthState::signedOut();
  bool isAuthenticated_ = false;
  std::optional<User> currentUser_;
};

}  // namespace kiv::tray
