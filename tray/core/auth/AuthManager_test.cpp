/*
 * Exercises AuthManager against a ScriptedAuthCLI whose answers are set per command and whose
 * recorded calls are checked, with settings kept in a temporary directory. manager() builds a
 * fresh AuthManager for each case and destroys the previous one, so only the settings and the
 * recorded calls carry over from case to case. Futures are awaited by waiting until they finish.
 * Table-driven cases cover restore, refresh, magic-link requests, verification, failure texts,
 * signal counts, legacy token hand-over and User's JSON form.
 */
#include "auth/AuthManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "bindings/SettingsKeys.h"
#include "testing/Fakes.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::ScriptedAuthCLI;
using testing::waitUntil;

const QString kAuthJSON = QStringLiteral("--json");

// Waits for the future, then returns its result; if constexpr lets the same helper serve
// QFuture<void>.
template <class T>
T await(QFuture<T> future) {
  EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
  if constexpr (!std::is_void_v<T>) return future.result();
}

// Points HOME and XDG_CONFIG_HOME somewhere else for one test.
class ScopedHome {
 public:
  // qgetenv returns a null array for an unset variable, which the destructor uses to unset it
  // again rather than set it empty.
  ScopedHome(const QString& home, const std::optional<QString>& xdg)
      : home_(qgetenv("HOME")), xdg_(qgetenv("XDG_CONFIG_HOME")) {
    qputenv("HOME", QFile::encodeName(home));
    if (xdg)
      qputenv("XDG_CONFIG_HOME", QFile::encodeName(*xdg));
    else
      qunsetenv("XDG_CONFIG_HOME");
  }
  ~ScopedHome() {
    qputenv("HOME", home_);
    if (xdg_.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", xdg_);
  }

 private:
  QByteArray home_, xdg_;
};

class AuthManagerTest : public ::testing::Test {
 protected:
  AuthManagerTest() : settings_(testing::makeTempSettings(dir_)) {}
  // The returned reference stays valid only until the next call, which replaces the manager.
  AuthManager& manager(std::optional<QString> legacy = std::nullopt) {
    manager_ = std::make_unique<AuthManager>(cli_, Preferences(settings_), legacy);
    return *manager_;
  }
  QVariant stored(const char* key) { return settings_->value(key); }

  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_;
  std::shared_ptr<ScriptedAuthCLI> cli_ = std::make_shared<ScriptedAuthCLI>();
  std::unique_ptr<AuthManager> manager_;
};

// The remembered user is checked before the await, while whoami's answer is still pending; after
// it, exit 2 signs out and removes the stored address.
TEST_F(AuthManagerTest, RestoreShowsTheRememberedUserUntilTheCLIAnswers) {
  settings_->setValue(settings::kUserEmail, "ann@example.test");
  cli_->answer("whoami", ScriptedAuthCLI::exited(2));
  AuthManager& auth = manager();
  QFuture<void> restored = auth.restoreSignIn();
  EXPECT_TRUE(auth.isAuthenticated());
  EXPECT_EQ(auth.currentUser(), (User{.email = "ann@example.test"}));
  EXPECT_EQ(auth.authState(), AuthState::signedIn(User{.email = "ann@example.test"}));
  await(restored);
  EXPECT_EQ(auth.authState(), AuthState::signedOut());
  EXPECT_FALSE(auth.isAuthenticated());
  EXPECT_EQ(auth.currentUser(), std::nullopt);
  EXPECT_FALSE(stored(settings::kUserEmail).isValid());
}

TEST_F(AuthManagerTest, RefreshFromCLI) {
  struct Case {
    const char* name;
    CLIRunOutcome whoami;
    std::optional<User> user;
  };
  const Case cases[] = {
      {"kiv missing", ScriptedAuthCLI::notStarted(), std::nullopt},
      {"not signed in", ScriptedAuthCLI::exited(2), std::nullopt},
      {"no auth event", ScriptedAuthCLI::exited(0, "{\"type\":\"info\"}"), std::nullopt},
      {"another state",
       ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("awaitingVerification", "a@x")),
       std::nullopt},
      {"signed in with a name",
       ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "a@x", "ann")),
       User{.email = "a@x", .username = "ann"}},
      {"an empty name is none",
       ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "a@x", "")),
       User{.email = "a@x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale values are stored before each case, so the removal of the address and the name can be
    // seen.
    settings_->setValue(settings::kUserEmail, "old@x");
    settings_->setValue(settings::kUsername, "old");
    cli_->answer("whoami", c.whoami);
    AuthManager& auth = manager();
    await(auth.refreshFromCLI());
    EXPECT_EQ(auth.currentUser(), c.user);
    EXPECT_EQ(auth.isAuthenticated(), c.user.has_value());
    EXPECT_EQ(stored(settings::kUserEmail), c.user ? QVariant(c.user->email) : QVariant());
    EXPECT_EQ(stored(settings::kUsername),
              c.user && c.user->username ? QVariant(*c.user->username) : QVariant());
  }
}

TEST_F(AuthManagerTest, RequestMagicLink) {
  struct Case {
    const char* name;
    CLIRunOutcome login;
    SignInResult<bool> want;
    AuthState state;
  };
  const User ann{.email = "ann@x", .username = "ann"};
  const Case cases[] = {
      {"already signed in",
       ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "ann@x", "ann")), true,
       AuthState::signedIn(ann)},
      {"link sent to the CLI's address",
       ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("awaitingVerification", "cli@x")),
       false, AuthState::awaitingVerification("cli@x")},
      {"link sent, no event", ScriptedAuthCLI::exited(0), false,
       AuthState::awaitingVerification("typed@x")},
      {"kiv's error", ScriptedAuthCLI::exited(1, R"({"type":"error","error":"rate limited"})"),
       std::unexpected(SignInFailure{AuthError::cliFailed("rate limited")}),
       AuthState::signedOut()},
      {"bare exit status", ScriptedAuthCLI::exited(3),
       std::unexpected(SignInFailure{AuthError::cliFailed("kiv CLI exited with code 3")}),
       AuthState::signedOut()},
      {"kiv missing", ScriptedAuthCLI::notStarted(),
       std::unexpected(SignInFailure{CLILaunchError{"no kiv"}}), AuthState::signedOut()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a failure must leave no stored address behind.
    settings_->clear();
    cli_->answer("login", c.login);
    AuthManager& auth = manager();
    EXPECT_EQ(await(auth.requestMagicLink("typed@x")), c.want);
    EXPECT_EQ(auth.authState(), c.state);
    EXPECT_EQ(auth.isAuthenticated(), c.state.kind == AuthState::Kind::SignedIn);
    bool remembered = c.want.has_value();
    // The remembered address is the event's when already signed in, and the typed one when a link
    // was sent, even when the event names another address.
    EXPECT_EQ(stored(settings::kUserEmail).toString(),
              remembered ? (c.want.value() ? "ann@x" : "typed@x") : "");
  }
  EXPECT_EQ(cli_->callsOf("login").last(), (QStringList{"login", "--email", "typed@x", kAuthJSON}));
}

TEST_F(AuthManagerTest, VerifyAndSignOut) {
  AuthManager& auth = manager();
  cli_->answer("login", ScriptedAuthCLI::exited(1));
  EXPECT_EQ(await(auth.verify("kiv://verify?token=t1")),
            std::unexpected(SignInFailure{AuthError::cliFailed("kiv CLI exited with code 1")}));
  cli_->answer("login", ScriptedAuthCLI::exited(0, "{\"type\":\"success\"}"));
  SignInResult<void> unexpected = await(auth.verify("t1"));
  ASSERT_FALSE(unexpected.has_value());
  // A zero exit whose only event is not an auth event is an unexpected response and leaves the
  // state signed out.
  EXPECT_EQ(unexpected.error().description(), "Unexpected response from the kiv CLI");
  EXPECT_EQ(auth.authState(), AuthState::signedOut());

  cli_->answer("login",
               ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "ann@x")));
  EXPECT_TRUE(await(auth.verify("t1")).has_value());
  EXPECT_EQ(cli_->callsOf("login").last(), (QStringList{"login", "--verify", "t1", kAuthJSON}));
  EXPECT_TRUE(auth.isAuthenticated());
  EXPECT_EQ(stored(settings::kUserEmail), "ann@x");

  // Even with logout never started, the user is signed out at once and the stored address is gone.
  cli_->answer("logout", ScriptedAuthCLI::notStarted());
  auth.signOut();
  EXPECT_EQ(auth.authState(), AuthState::signedOut());
  EXPECT_FALSE(auth.isAuthenticated());
  EXPECT_FALSE(stored(settings::kUserEmail).isValid());
  EXPECT_EQ(cli_->callsOf("logout"), QList<QStringList>{{"logout"}});
}

// kiv names the step that failed in front of its error, and so does the sign-in window; the
// failure keeps only kiv's cause, so the window does not say it twice.
TEST_F(AuthManagerTest, FailureDescriptionLeavesOutKivsNameForTheStep) {
  // Each step strips only its own name, and only at the start of the text; text on standard error
  // alone is handled the same way.
  enum class Op { Send, Verify };
  struct Case {
    const char* name;
    Op op;
    CLIRunOutcome login;
    QString want;
  };
  auto errorEvent = [](const QString& text) {
    return QStringLiteral(R"({"type":"error","error":"%1"})").arg(text);
  };
  const Case cases[] = {
      {"wrong token", Op::Verify,
       ScriptedAuthCLI::exited(1,
                               errorEvent("Verification failed: API error (401): invalid token")),
       "API error (401): invalid token"},
      {"server unreachable", Op::Send,
       ScriptedAuthCLI::exited(3, errorEvent("Failed to send magic link: connection refused")),
       "connection refused"},
      {"only standard error", Op::Verify,
       ScriptedAuthCLI::exited(1, {}, "Verification failed: API error (410): expired\n"),
       "API error (410): expired"},
      {"another step's failure is kept whole", Op::Verify,
       ScriptedAuthCLI::exited(1, errorEvent("Failed to save token: disk full")),
       "Failed to save token: disk full"},
      {"the other request's step is kept", Op::Send,
       ScriptedAuthCLI::exited(1, errorEvent("Verification failed: API error (401): used")),
       "Verification failed: API error (401): used"},
      {"the step name inside the text stays", Op::Verify,
       ScriptedAuthCLI::exited(1, errorEvent("proxy said: Verification failed: no")),
       "proxy said: Verification failed: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_->answer("login", c.login);
    AuthManager& auth = manager();
    std::optional<SignInFailure> failure;
    if (c.op == Op::Verify) {
      SignInResult<void> result = await(auth.verify("t"));
      if (!result) failure = result.error();
    } else {
      SignInResult<bool> result = await(auth.requestMagicLink("ann@x"));
      if (!result) failure = result.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->description(), c.want);
  }
}

// Two successful verifies as the same user: signInConfirmed fires twice, but authStateChanged
// fires only once.
TEST_F(AuthManagerTest, EverySignInIsConfirmedEvenAsTheSameUser) {
  AuthManager& auth = manager();
  QSignalSpy confirmed(&auth, &AuthManager::signInConfirmed);
  QSignalSpy state(&auth, &AuthManager::authStateChanged);
  cli_->answer("login", ScriptedAuthCLI::exited(1));
  EXPECT_FALSE(await(auth.verify("bad")).has_value());
  EXPECT_EQ(confirmed.count(), 0);

  cli_->answer("login",
               ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "ann@x")));
  ASSERT_TRUE(await(auth.verify("t1")).has_value());
  ASSERT_TRUE(await(auth.verify("t2")).has_value());  // a renewed token for the same user
  EXPECT_EQ(confirmed.count(), 2);
  EXPECT_EQ(state.count(), 1);
}

TEST_F(AuthManagerTest, LegacyTokenHandOver) {
  struct Case {
    const char* name;
    QByteArray content;
    CLIRunOutcome whoami;
    QStringList login;  // empty: no login run
  };
  // kiv already signed in: nothing is handed over. whoami failing or not starting: the trimmed
  // token is handed over. A file of only line breaks holds no token and is just deleted.
  const Case cases[] = {
      {"kiv already signed in", "tok", ScriptedAuthCLI::exited(0), {}},
      {"token handed over",
       "  tok\n",
       ScriptedAuthCLI::exited(2),
       {"login", "--token", "tok", kAuthJSON}},
      {"kiv missing", "tok", ScriptedAuthCLI::notStarted(), {"login", "--token", "tok", kAuthJSON}},
      {"only line breaks", "\n\r\n", ScriptedAuthCLI::exited(2), {}},
  };
  QTemporaryDir home;
  // XDG_CONFIG_HOME points elsewhere, so the legacy file is not kiv's own and the hand-over runs.
  ScopedHome scoped(home.path(), home.filePath("xdg"));  // kiv's own token lives elsewhere
  const QString legacy = home.filePath(".config/kiv/auth_token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir().mkpath(QFileInfo(legacy).path());
    QFile file(legacy);
    // The file is rewritten for each case, since every case ends with it deleted.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.content);
    file.close();
    cli_->calls.clear();
    cli_->answer("whoami", c.whoami);
    await(manager(legacy).migrateLegacyToken());
    EXPECT_EQ(cli_->callsOf("whoami").size(), 1);
    EXPECT_EQ(cli_->callsOf("login"),
              c.login.isEmpty() ? QList<QStringList>{} : QList<QStringList>{c.login});
    // Waited for, because the deletion happens in a continuation after login.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(legacy); }));
  }
  cli_->calls.clear();
  // With the file gone, migration runs no command.
  await(manager(legacy).migrateLegacyToken());  // no file: nothing to do
  EXPECT_TRUE(cli_->calls.isEmpty());
}

// Where the old location is kiv's own token file, the hand-over would delete kiv's token.
TEST_F(AuthManagerTest, LegacyLocationThatIsTheCLITokenIsLeftAlone) {
  QTemporaryDir home;
  const QString config = home.filePath("config");
  QDir().mkpath(config + "/kiv");
  QFile token(config + "/kiv/auth_token");
  ASSERT_TRUE(token.open(QIODevice::WriteOnly));
  token.write("secret");
  token.close();
  // With ~/.config linked to config, the default legacy path resolves to kiv's token file both
  // when XDG_CONFIG_HOME is unset and when it names config.
  QFile::link(config, home.filePath(".config"));  // ~/.config -> config
  struct Case {
    const char* name;
    std::optional<QString> xdg;
  };
  const Case cases[] = {{"default location", std::nullopt},
                        {"XDG_CONFIG_HOME naming the same directory", config}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome scoped(home.path(), c.xdg);
    EXPECT_TRUE(isCLITokenFile(defaultLegacyTokenPath()));
    cli_->calls.clear();
    cli_->answer("whoami", ScriptedAuthCLI::exited(2));
    await(manager(defaultLegacyTokenPath()).restoreSignIn());
    // A single whoami means the migration was skipped and only the refresh ran; the token file
    // survives.
    EXPECT_EQ(cli_->callsOf("whoami").size(), 1);  // the refresh only
    EXPECT_EQ(cli_->callsOf("login").size(), 0);
    EXPECT_TRUE(QFile::exists(token.fileName()));
  }
}

TEST(UserTest, JSONForm) {
  User full{"u1", "a@x", "ann", "Ann", "bio", {"https://a"}, "f1", "t0", "t1"};
  QJsonObject json = toJson(full);
  EXPECT_EQ(json["display_name"], "Ann");
  EXPECT_EQ(json["avatar_file_id"], "f1");
  EXPECT_EQ(userFromJson(json), full);
  QJsonObject minimal = toJson(User{"u1", "a@x", {}, {}, {}, {}, {}, "t0", "t1"});
  // Unset optional fields are left out of the JSON, while links is written even when empty.
  EXPECT_EQ(minimal.keys(), (QStringList{"created_at", "email", "id", "links", "updated_at"}));

  // JSON nulls read as no user name and no links; without created_at the whole object is rejected.
  QJsonObject nulls = QJsonDocument::fromJson(
                          R"({"id":"u","email":"e","created_at":"c","updated_at":"u",
                              "username":null,"links":null})")
                          .object();
  std::optional<User> user = userFromJson(nulls);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->username, std::nullopt);
  EXPECT_TRUE(user->links.isEmpty());
  nulls.remove("created_at");
  EXPECT_EQ(userFromJson(nulls), std::nullopt);
}

}  // namespace
}  // namespace kiv::tray
