/*
 * Keeps the tray's record of who is signed in by running kiv's sign-in commands through a
 * CLIAuthRunning and reading the JSON auth events they print. The outcome is mirrored into the
 * authState, isAuthenticated and currentUser properties and into the stored address and user name.
 * At launch restoreSignIn shows the remembered user, hands any legacy token file over to kiv, then
 * asks kiv whoami. A magic-link request and a verification each run one login command and map its
 * outcome to a SignInResult. Continuations that change state are chained with continueOnMain with
 * the manager as context.
 */
#include "auth/AuthManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "bindings/SettingsKeys.h"
#include "bridge/ExitStatus.h"
#include "common/MainThread.h"

namespace kiv::tray {
namespace {

// Only an auth event with this exact state counts as signed in; any other state is treated as not
// signed in.
const QString kSignedIn = QStringLiteral("signedIn");

// Only the address and the user name are filled in; the other User fields keep their defaults.
User userFor(const QString& email, const std::optional<QString>& username) {
  return User{.email = email, .username = username};
}

// What kiv writes in front of its error when the step the tray asked for fails
// ("Verification failed: API error (401): ...").
const QString kVerifyStep = QStringLiteral("Verification failed");
// kiv's name for a failed send, stripped like kVerifyStep.
const QString kSendStep = QStringLiteral("Failed to send magic link");

// A failed run's AuthError: kiv's own error text, else its exit status. The sign-in window names
// the step itself ("Verification failed: " + the message), so kiv's name for that step is left
// out and the cause shows once.
std::optional<SignInFailure> checkRun(const CLIAuthResult& result, const QString& kivStep) {
  // A zero exit is never a failure here, whatever the output says; callers still parse the output.
  if (result.exitCode == kExitSuccess) return std::nullopt;
  // Without an error text from kiv, exit 3 gives "kiv CLI exited with code 3".
  QString message = result.errorMessage().value_or(QStringLiteral("kiv CLI exited with code ") +
                                                   QString::number(result.exitCode));
  const QString lead = kivStep + QStringLiteral(": ");
  // Only a leading step name is removed, and only when text follows it: "Verification failed: API
  // error (401): invalid token" becomes "API error (401): invalid token", while "Failed to save
  // token: disk full" and a message that is only the prefix stay whole.
  if (message.startsWith(lead) && message.size() > lead.size()) message.remove(0, lead.size());
  return SignInFailure{AuthError::cliFailed(message)};
}

// The token in a legacy file: its UTF-8 text without surrounding blanks; nothing when unreadable.
std::optional<QString> readToken(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Stateless decoding over the whole file lets hasError report any invalid UTF-8, and such a file
  // counts as unreadable.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(file.readAll());
  if (decoder.hasError()) return std::nullopt;
  // trimmed drops line breaks as well, so "  tok\n" gives "tok" and "\n\r\n" gives nothing.
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

QString cliTokenFilePath() {
  // An empty XDG_CONFIG_HOME is treated as unset, and an empty HOME then leaves no path at all.
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) return {};
    base = home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/kiv/auth_token");
}

QString defaultLegacyTokenPath() {
  // Ignores XDG_CONFIG_HOME, so it matches cliTokenFilePath only when that variable is unset or
  // names the same directory.
  return QDir::homePath() + QStringLiteral("/.config/kiv/auth_token");
}

bool isCLITokenFile(const QString& path) {
  QString cliPath = cliTokenFilePath();
  if (cliPath.isEmpty()) return false;
  // canonicalFilePath resolves links and is empty for a missing file.
  QString cli = QFileInfo(cliPath).canonicalFilePath();
  QString legacy = QFileInfo(path).canonicalFilePath();
  // Both must exist to be one file; a missing one cannot be the other.
  return !cli.isEmpty() && cli == legacy;
}

QString SignInFailure::description() const {
  // A launch error shows its message as is; otherwise the AuthError describes itself.
  if (const auto* launch = std::get_if<CLILaunchError>(&error)) return launch->message;
  return std::get<AuthError>(error).description();
}

AuthManager::AuthManager(std::shared_ptr<CLIAuthRunning> cli, Preferences preferences,
                         std::optional<QString> legacyTokenPath, QObject* parent)
    : QObject(parent),
      cli_(std::move(cli)),
      preferences_(std::move(preferences)),
      legacyTokenPath_(std::move(legacyTokenPath)) {}

QVariant AuthManager::currentUserVariant() const {
  // A null QVariant when nobody is signed in.
  return currentUser_ ? QVariant(toVariant(*currentUser_)) : QVariant();
}

// --- state ---------------------------------------------------------------------------------------

void AuthManager::setSignedIn(const User& user) {
  // Each signal fires only on a real change, so a second sign-in as the same user emits none of
  // them.
  if (currentUser_ != user) {
    currentUser_ = user;
    emit currentUserChanged();
  }
  if (!isAuthenticated_) {
    isAuthenticated_ = true;
    emit isAuthenticatedChanged();
  }
  setAuthState(AuthState::signedIn(user));
}

void AuthManager::setSignedOut() {
  if (currentUser_) {
    currentUser_.reset();
    emit currentUserChanged();
  }
  if (isAuthenticated_) {
    isAuthenticated_ = false;
    emit isAuthenticatedChanged();
  }
  setAuthState(AuthState::signedOut());
}

void AuthManager::setAuthState(const AuthState& state) {
  if (state == authState_) return;
  authState_ = state;
  emit authStateChanged();
}

// The stored user name is removed when there is none, so a stale name does not come back at the
// next launch. signInConfirmed fires on every call, even when nothing changed.
void AuthManager::applySignedIn(const QString& email, const std::optional<QString>& username) {
  setSignedIn(userFor(email, username));
  QSettings& defaults = preferences_.defaults();
  defaults.setValue(QLatin1String(settings::kUserEmail), email);
  if (username)
    defaults.setValue(QLatin1String(settings::kUsername), *username);
  else
    defaults.remove(QLatin1String(settings::kUsername));
  emit signInConfirmed();
}

void AuthManager::applySignedOut() {
  setSignedOut();
  preferences_.defaults().remove(QLatin1String(settings::kUserEmail));
  preferences_.defaults().remove(QLatin1String(settings::kUsername));
}

// --- launch --------------------------------------------------------------------------------------

QFuture<void> AuthManager::restoreSignIn() {
  // Only a stored address makes the user shown at once; the user name is optional.
  QSettings& defaults = preferences_.defaults();
  QVariant email = defaults.value(QLatin1String(settings::kUserEmail));
  if (email.isValid()) {
    QVariant username = defaults.value(QLatin1String(settings::kUsername));
    std::optional<QString> name;
    if (username.isValid()) name = username.toString();
    setSignedIn(userFor(email.toString(), name));  // shown at once, confirmed by kiv below
  }
  // The refresh waits for the migration, so whoami sees any token just handed over; unwrap turns
  // the nested future into one.
  return continueOnMain(migrateLegacyToken(), this, [this] { return refreshFromCLI(); }).unwrap();
}

QFuture<void> AuthManager::migrateLegacyToken() {
  // No path or no file: no command runs at all.
  if (!legacyTokenPath_ || !QFileInfo::exists(*legacyTokenPath_)) {
    return QtFuture::makeReadyFuture();
  }
  // Where the old location is kiv's own token file, handing it over would delete kiv's token
  // and sign the user out.
  if (isCLITokenFile(*legacyTokenPath_)) return QtFuture::makeReadyFuture();
  // whoami runs first to learn whether kiv already has a working sign-in.
  return continueOnMain(cli_->run({QStringLiteral("whoami"), QStringLiteral("--json")}), this,
                        [this](const CLIRunOutcome& whoami) { return handOverToken(whoami); })
      .unwrap();
}

QFuture<void> AuthManager::handOverToken(const CLIRunOutcome& whoami) {
  // The token is read only when whoami failed or could not run; when kiv is already signed in the
  // file is just deleted.
  QString path = *legacyTokenPath_;
  // Captures its own copy of the path, since it runs later, after login.
  auto removeFile = [path] { QFile::remove(path); };  // handed over at most once, whatever happens
  std::optional<QString> token;
  if (!whoami || whoami->exitCode != kExitSuccess) token = readToken(path);
  if (!token) {
    removeFile();
    return QtFuture::makeReadyFuture();
  }
  QStringList arguments{QStringLiteral("login"), QStringLiteral("--token"), *token,
                        QStringLiteral("--json")};
  // The file is deleted after login whatever the outcome, so the hand-over is never tried again.
  return cli_->run(arguments).then([removeFile](const CLIRunOutcome&) { removeFile(); });
}

QFuture<void> AuthManager::refreshFromCLI() {
  return continueOnMain(cli_->run({QStringLiteral("whoami"), QStringLiteral("--json")}), this,
                        [this](const CLIRunOutcome& run) {
                          // kiv missing or a non-zero exit signs out and clears the stored address
                          // and name.
                          if (!run || run->exitCode != kExitSuccess) {
                            applySignedOut();
                            return;
                          }
                          std::optional<AuthEvent> event = parseAuthEvent(run->standardOutput);
                          // Any event other than signedIn, or none, also signs out;
                          // awaitingVerification is not kept at launch.
                          if (event && event->authState == kSignedIn) {
                            applySignedIn(event->email, event->username);
                          } else {
                            applySignedOut();
                          }
                        });
}

// --- requests ------------------------------------------------------------------------------------

QFuture<SignInResult<bool>> AuthManager::requestMagicLink(const QString& email) {
  QStringList arguments{QStringLiteral("login"), QStringLiteral("--email"), email,
                        QStringLiteral("--json")};
  return continueOnMain(
      cli_->run(arguments), this, [this, email](const CLIRunOutcome& run) -> SignInResult<bool> {
        // kiv could not be started; the launch error is passed through unchanged.
        if (!run) return std::unexpected(SignInFailure{run.error()});
        if (auto failure = checkRun(*run, kSendStep)) return std::unexpected(*failure);
        std::optional<AuthEvent> event = parseAuthEvent(run->standardOutput);
        if (event && event->authState == kSignedIn) {
          applySignedIn(event->email, event->username);
          return true;
        }
        // The user stays as shown until the link is verified.
        setAuthState(AuthState::awaitingVerification(event ? event->email : email));
        // Stores the typed address, not the event's, so the next launch shows what the user
        // entered.
        preferences_.defaults().setValue(QLatin1String(settings::kUserEmail), email);
        return false;
      });
}

QFuture<SignInResult<void>> AuthManager::verify(const QString& token) {
  QStringList arguments{QStringLiteral("login"), QStringLiteral("--verify"), token,
                        QStringLiteral("--json")};
  return continueOnMain(cli_->run(arguments), this,
                        [this](const CLIRunOutcome& run) -> SignInResult<void> {
                          if (!run) return std::unexpected(SignInFailure{run.error()});
                          // A non-zero exit fails before the output is read.
                          if (auto failure = checkRun(*run, kVerifyStep))
                            return std::unexpected(*failure);
                          std::optional<AuthEvent> event = parseAuthEvent(run->standardOutput);
                          // A zero exit without a signedIn event is reported as an unexpected
                          // response and leaves the state unchanged.
                          if (!event || event->authState != kSignedIn) {
                            return std::unexpected(SignInFailure{AuthError::unexpectedResponse()});
                          }
                          applySignedIn(event->email, event->username);
                          return {};
                        });
}

void AuthManager::signOut() {
  // Not awaited; the state below is cleared at once, whether logout starts or not.
  cli_->run({QStringLiteral("logout")});  // its outcome does not matter
  preferences_.defaults().remove(QLatin1String(settings::kUserEmail));
  preferences_.defaults().remove(QLatin1String(settings::kUsername));
  setSignedOut();
}

}  // namespace kiv::tray
