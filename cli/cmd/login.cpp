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

// Each name is used both in the flag table and in runLogin's lookups, while ExclusiveGroups spells
// them as literals, so renaming one means changing both places.
constexpr char kToken[] = "token";
constexpr char kEmail[] = "email";
constexpr char kVerify[] = "verify";

// Prompts go straight to standard output, also in JSON mode.
void prompt(std::string_view text) { (void)WriteAll(1, text, "standard output"); }

// Missing input (nullopt from readLine) becomes an empty string, so callers treat it like an empty
// answer.
std::string readInput() { return readLine().value_or(""); }

// Prints the failed step with the error message, then picks the exit status: kExitNetwork when
// api::IsNetwork says so, otherwise kExitFailure.
int authFlowExit(output::Printer& out, std::string_view what, const Error& err) {
  out.Error(std::string(what) + ": " + err.Message());
  return api::IsNetwork(err) ? kExitNetwork : kExitFailure;
}

// Stores the session; returns an exit status when the token could not be saved.
std::optional<int> saveSession(const Env& env, const std::string& token, const std::string& email) {
  // ConfigDir holds either the directory or the reason it is unavailable; without it no session
  // can be stored and the login fails.
  if (!env.ConfigDir) {
    env.Out.Error("Failed to save token: " + env.ConfigDir.error().Message());
    return kExitFailure;
  }
  const std::string& dir = *env.ConfigDir;
  // The token is saved before the email record. Failing here fails the login, but a failed config
  // save below only warns.
  if (auto s = config::SaveToken(dir, token); !s) {
    env.Out.Error("Failed to save token: " + s.error().Message());
    return kExitFailure;
  }
  // An unreadable or missing config starts from a default record. Otherwise its other fields are
  // kept and only Email is replaced.
  auto cfg = config::LoadCLIConfig(dir);
  config::CLIConfig record = cfg ? *cfg : config::CLIConfig{};
  record.Email = email;
  if (auto s = config::SaveCLIConfig(dir, record); !s) {
    env.Out.Warn("Could not save config: " + s.error().Message());
  }
  // nullopt means success. Callers write "if (auto code = ...)" so they return early only when a
  // status comes back.
  return std::nullopt;
}

void reportSignedIn(const Env& env, const api::User& u) {
  // Only JSON mode emits this record, with an empty username when none is set; callers print the
  // human message themselves.
  if (env.JSON) env.Out.Auth("signedIn", u.Email, u.Username.value_or(""));
}

// Shared by --verify and the email flow. Raw input may be a pasted link, so the token is taken
// from it first. The session token saved is the one in the server's reply, not the pasted one. On
// failure the exit status comes back as the unexpected value.
OrExit<api::VerifyResponse> verifyAndSave(const Env& env, const Context& ctx,
                                          const api::Client& client, const std::string& raw) {
  auto resp = client.VerifyToken(ctx, ParseTokenFromInput(raw));
  if (!resp) return std::unexpected(authFlowExit(env.Out, "Verification failed", resp.error()));
  if (auto code = saveSession(env, resp->Token, resp->User.Email)) return std::unexpected(*code);
  env.Out.Success("Logged in as " + resp->User.Email);
  reportSignedIn(env, resp->User);
  return *resp;
}

// Never affects the login's exit status. An empty answer skips the step, and a failed Register is
// only reported. The rules in the prompt are shown as text; nothing here checks the name.
void promptUsername(output::Printer& out, const Context& ctx, const api::Client& client) {
  out.Info("You need to choose a username to complete setup.");
  prompt(
      "Username (3-16 chars: lowercase letters, numbers, - and _; no leading/trailing or "
      "repeated - or _): ");
  std::string name = readInput();
  if (name.empty()) {
    out.Info("Skipped. You can set a username by logging in at " + ServiceHost());
    return;
  }
  auto resp = client.Register(ctx, name);
  if (!resp) {
    out.Error("Failed to claim username: " + resp.error().Message());
    out.Info("You can set a username by logging in at " + ServiceHost());
    return;
  }
  // Success is printed only when the reply carries a username.
  if (resp->User.Username) out.Success("Username claimed: @" + *resp->User.Username);
}

int loginWithToken(const Env& env, const Context& ctx, const std::string& given) {
  std::string token = ParseTokenFromInput(given);
  api::Client client = api::NewClient(env.ServerURL(), token);
  auto me = client.GetMe(ctx);
  // The token is checked by fetching the user before anything is written, so an invalid token
  // leaves the stored session unchanged.
  if (!me) return authFlowExit(env.Out, "Invalid token", me.error());
  // Unlike verifyAndSave, the given token itself is stored after link parsing.
  if (auto code = saveSession(env, token, me->User.Email)) return *code;
  env.Out.Success("Logged in as " + me->User.Email);
  reportSignedIn(env, me->User);
  if (me->User.Username) {
    env.Out.Info("Username: " + *me->User.Username);
  } else if (!env.JSON) {
    promptUsername(env.Out, ctx, client);
  }
  return kExitOK;
}

// Requests the link; a development server hands the token back at once.
int loginWithEmail(const Env& env, const Context& ctx, const std::string& email, bool interactive) {
  output::Printer& out = env.Out;
  // No token yet: the magic-link request is made signed out.
  api::Client client = api::NewClient(env.ServerURL(), "");
  auto resp = client.RequestMagicLink(ctx, email);
  if (!resp) return authFlowExit(out, "Failed to send magic link", resp.error());
  std::string raw;
  // A non-empty token in the reply is verified exactly like a pasted one.
  if (!resp->Token.empty()) {
    out.Info("Dev mode: token received directly");
    raw = resp->Token;
  } else {
    out.Info("Check your email for a magic link");
    // With --email the command stops after the request and exits OK, and verification is left to a
    // later run.
    if (!interactive) {
      if (env.JSON) out.Auth("awaitingVerification", email, "");
      return kExitOK;
    }
    prompt("Paste the token from the link: ");
    raw = readInput();
    if (raw.empty()) {
      out.Error("Token is required");
      return kExitFailure;
    }
  }
  auto verified = verifyAndSave(env, ctx, client, raw);
  if (!verified) return verified.error();
  if (interactive && !verified->User.Username && !env.JSON) {
    // `client` was created with an empty token, so the username is claimed through a new client
    // that carries the session token.
    promptUsername(out, ctx, api::NewClient(env.ServerURL(), verified->Token));
  }
  return kExitOK;
}

int runLogin(const Env& env, const Invocation& inv) {
  Context ctx;  // no signal handling: an interrupt ends the process the default way
  // Modes are tried in this order: --token, --verify, --email, then the interactive email prompt.
  if (!inv.String(kToken).empty()) return loginWithToken(env, ctx, inv.String(kToken));
  if (const std::string& link = inv.String(kVerify); !link.empty()) {
    auto verified = verifyAndSave(env, ctx, api::NewClient(env.ServerURL(), ""), link);
    // --verify never asks for a username.
    return verified ? kExitOK : verified.error();
  }
  if (!inv.String(kEmail).empty()) return loginWithEmail(env, ctx, inv.String(kEmail), false);
  prompt("Email: ");
  std::string email = readInput();
  if (email.empty()) {
    env.Out.Error("Email is required");
    return kExitFailure;
  }
  return loginWithEmail(env, ctx, email, true);
}

int runLogout(const Env& env, const Invocation&) {
  // Without a configuration directory both steps fail with its reason, as they always did.
  const Result<std::string>& dir = env.ConfigDir;
  // A missing directory becomes a failed Status carrying its reason, so both warnings show it.
  // Each step runs even if the other fails, and logout still exits OK.
  Status token = dir ? config::ClearToken(*dir) : Status(Fail(dir.error()));
  if (!token) env.Out.Warn("Failed to clear token: " + token.error().Message());
  Status cfg = dir ? config::ClearCLIConfig(*dir) : Status(Fail(dir.error()));
  if (!cfg) env.Out.Warn("Failed to clear config: " + cfg.error().Message());
  env.Out.Success("Logged out");
  return kExitOK;
}

int runWhoami(const Env& env, const Invocation&) {
  std::string token = loadToken(env);
  // An empty stored token and an unauthorized reply both get the same sign-in-required exit; other
  // errors go through authFlowExit.
  if (token.empty()) return exitAuthRequired(env.Out);
  Context ctx;
  auto me = api::NewClient(env.ServerURL(), token).GetMe(ctx);
  if (!me) {
    if (api::IsUnauthorized(me.error())) return exitAuthRequired(env.Out);
    return authFlowExit(env.Out, "Failed to fetch user", me.error());
  }
  const api::User& u = me->User;
  env.Out.Success(u.Username ? u.Email + " (@" + *u.Username + ")" : u.Email);
  reportSignedIn(env, u);
  return kExitOK;
}

}  // namespace

Command LoginCommand() {
  // With none of the three mode flags set, runLogin prompts for an email.
  return Command{
      .Use = "login",
      .Short = "Authenticate with " + ServiceHost(),
      .Flags = {{kToken, 0, "JWT token for direct login (dev shortcut)", FlagKind::String},
                {kEmail, 0, "Request a magic link for this email (non-interactive)",
                 FlagKind::String},
                {kVerify, 0, "Verify a magic-link token or pasted link URL (non-interactive)",
                 FlagKind::String}},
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
