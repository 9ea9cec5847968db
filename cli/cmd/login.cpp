// Sign-in commands: login (four modes), logout, whoami.
#include <unistd.h>

#include <optional>

#include "api/errors.h"
#include "base/fs.h"
#include "cmd/exitcodes.h"
#include "cmd/login_input.h"
#include "cmd/root.h"
#include "cmd/shared.h"
#include "config/store.h"
#include "config/token.h"

namespace kiv::cmd {

namespace {

std::string loginToken, loginEmail, loginVerify;

// Prompts go straight to standard output, also in JSON mode.
void prompt(std::string_view text) { (void)WriteAll(1, text, "standard output"); }

std::string readInput() { return readLine().value_or(""); }

int authFlowExit(std::string_view what, const Error& err) {
  printer().Error(std::string(what) + ": " + err.Message());
  return api::IsNetwork(err) ? kExitNetwork : kExitFailure;
}

// Stores the session; returns an exit status when the token could not be saved.
std::optional<int> saveSession(const std::string& token, const std::string& email) {
  if (auto s = config::SaveToken(token); !s) {
    printer().Error("Failed to save token: " + s.error().Message());
    return kExitFailure;
  }
  auto cfg = config::LoadCLIConfig();
  config::CLIConfig record = cfg ? *cfg : config::CLIConfig{};
  record.Email = email;
  if (auto s = config::SaveCLIConfig(record); !s) {
    printer().Warn("Could not save config: " + s.error().Message());
  }
  return std::nullopt;
}

void reportSignedIn(const api::User& u) {
  if (jsonOutput()) printer().Auth("signedIn", u.Email, u.Username.value_or(""));
}

OrExit<api::VerifyResponse> verifyAndSave(const Context& ctx, const api::Client& client,
                                          const std::string& raw) {
  auto resp = client.VerifyToken(ctx, ParseTokenFromInput(raw));
  if (!resp) return std::unexpected(authFlowExit("Verification failed", resp.error()));
  if (auto code = saveSession(resp->Token, resp->User.Email)) return std::unexpected(*code);
  printer().Success("Logged in as " + resp->User.Email);
  reportSignedIn(resp->User);
  return *resp;
}

void promptUsername(const Context& ctx, const api::Client& client) {
  printer().Info("You need to choose a username to complete setup.");
  prompt(
      "Username (3-16 chars: lowercase letters, numbers, - and _; no leading/trailing or "
      "repeated - or _): ");
  std::string name = readInput();
  if (name.empty()) {
    printer().Info("Skipped. You can set a username by logging in at " + ServiceHost());
    return;
  }
  auto resp = client.Register(ctx, name);
  if (!resp) {
    printer().Error("Failed to claim username: " + resp.error().Message());
    printer().Info("You can set a username by logging in at " + ServiceHost());
    return;
  }
  if (resp->User.Username) printer().Success("Username claimed: @" + *resp->User.Username);
}

int loginWithToken(const Context& ctx) {
  std::string token = ParseTokenFromInput(loginToken);
  api::Client client = api::NewClient(ResolveServerURL(), token);
  auto me = client.GetMe(ctx);
  if (!me) return authFlowExit("Invalid token", me.error());
  if (auto code = saveSession(token, me->User.Email)) return *code;
  printer().Success("Logged in as " + me->User.Email);
  reportSignedIn(me->User);
  if (me->User.Username) {
    printer().Info("Username: " + *me->User.Username);
  } else if (!jsonOutput()) {
    promptUsername(ctx, client);
  }
  return kExitOK;
}

// Requests the link; a development server hands the token back at once.
int loginWithEmail(const Context& ctx, const std::string& email, bool interactive) {
  api::Client client = api::NewClient(ResolveServerURL(), "");
  auto resp = client.RequestMagicLink(ctx, email);
  if (!resp) return authFlowExit("Failed to send magic link", resp.error());
  std::string raw;
  if (!resp->Token.empty()) {
    printer().Info("Dev mode: token received directly");
    raw = resp->Token;
  } else {
    printer().Info("Check your email for a magic link");
    if (!interactive) {
      if (jsonOutput()) printer().Auth("awaitingVerification", email, "");
      return kExitOK;
    }
    prompt("Paste the token from the link: ");
    raw = readInput();
    if (raw.empty()) {
      printer().Error("Token is required");
      return kExitFailure;
    }
  }
  auto verified = verifyAndSave(ctx, client, raw);
  if (!verified) return verified.error();
  if (interactive && !verified->User.Username && !jsonOutput()) {
    promptUsername(ctx, api::NewClient(ResolveServerURL(), verified->Token));
  }
  return kExitOK;
}

int runLogin(const std::vector<std::string>&) {
  Context ctx;  // no signal handling: an interrupt ends the process the default way
  if (!loginToken.empty()) return loginWithToken(ctx);
  if (!loginVerify.empty()) {
    auto verified = verifyAndSave(ctx, api::NewClient(ResolveServerURL(), ""), loginVerify);
    return verified ? kExitOK : verified.error();
  }
  if (!loginEmail.empty()) return loginWithEmail(ctx, loginEmail, false);
  prompt("Email: ");
  std::string email = readInput();
  if (email.empty()) {
    printer().Error("Email is required");
    return kExitFailure;
  }
  return loginWithEmail(ctx, email, true);
}

int runLogout(const std::vector<std::string>&) {
  if (auto s = config::ClearToken(); !s) {
    printer().Warn("Failed to clear token: " + s.error().Message());
  }
  if (auto s = config::ClearCLIConfig(); !s) {
    printer().Warn("Failed to clear config: " + s.error().Message());
  }
  printer().Success("Logged out");
  return kExitOK;
}

int runWhoami(const std::vector<std::string>&) {
  std::string token = loadToken();
  if (token.empty()) return exitAuthRequired();
  Context ctx;
  auto me = api::NewClient(ResolveServerURL(), token).GetMe(ctx);
  if (!me) {
    if (api::IsUnauthorized(me.error())) return exitAuthRequired();
    return authFlowExit("Failed to fetch user", me.error());
  }
  const api::User& u = me->User;
  printer().Success(u.Username ? u.Email + " (@" + *u.Username + ")" : u.Email);
  reportSignedIn(u);
  return kExitOK;
}

}  // namespace

Command LoginCommand() {
  return Command{
      .Use = "login",
      .Short = "Authenticate with " + ServiceHost(),
      .Flags = {{"token", 0, "JWT token for direct login (dev shortcut)", &loginToken},
                {"email", 0, "Request a magic link for this email (non-interactive)", &loginEmail},
                {"verify", 0, "Verify a magic-link token or pasted link URL (non-interactive)",
                 &loginVerify}},
      .ExclusiveGroups = {{"token", "email", "verify"}},
      .Run = runLogin,
  };
}

Command LogoutCommand() {
  return Command{.Use = "logout", .Short = "Clear stored authentication", .Run = runLogout};
}

Command WhoamiCommand() {
  return Command{.Use = "whoami", .Short = "Show the signed-in user", .Run = runWhoami};
}

}  // namespace kiv::cmd
