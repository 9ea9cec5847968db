// Sign-in: magic links, their verification, the current user and username claims.
#include <chrono>

#include "server/app.h"
#include "server/crypto.h"
#include "server/http_util.h"

namespace kiv::server {
namespace {

// Wall-clock seconds since the Unix epoch, the unit in which magic-link expiry is stored and
// checked; the rate limiters use the steady clock instead.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both limits are hit before any token is made. The address limit comes first, so a request it
// refuses never uses one of the mailbox's slots, while a request the mailbox limit refuses has
// already been counted against the address.
void magicLink(App& app, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
  auto body = ReadJSONObject(req, res, reader);
  if (!body) return;
  bool bad = false;
  auto email = StringMember(*body, "email", &bad);
  // An absent member, a member that is not a string (which sets bad) and a malformed address all
  // get the same 400.
  if (bad || !email || !IsValidEmail(*email)) return SendError(res, 400, "invalid email address");
  // Each link is a mail sent and a line logged: limit how often one address asks, and how
  // often one mailbox is sent to, whoever asks.
  auto& limits = app.Limits();
  if (auto wait = limits.MagicLinkAddress().Hit(limits.ClientAddress(req))) {
    return SendTooManyRequests(res, wait);
  }
  if (auto wait = limits.MagicLinkEmail().Hit(NormalizeEmail(*email))) {
    return SendTooManyRequests(res, wait);
  }
  auto token = RandomToken();
  if (!token) return SendInternalError(res, token.error());
  // Only SHA256Hex of the token reaches the database; the plain token goes out only in the reply
  // under DevLogin or through app.Mail.
  auto added = app.Data().AddMagicLink(SHA256Hex(*token), NormalizeEmail(*email),
                                       unixNow() + kMagicLinkLifetime);
  if (!added) return SendInternalError(res, added.error());
  OrderedJson out;
  out["ok"] = true;
  // Under DevLogin no mail is sent and the token is returned directly; otherwise "token" is still
  // present but empty, so the answer has one shape in both modes.
  if (app.Opts().DevLogin) {
    out["token"] = *token;
  } else {
    if (auto sent = app.Mail(NormalizeEmail(*email), *token); !sent) {
      return SendInternalError(res, sent.error());
    }
    out["token"] = "";
  }
  SendJSON(res, 200, out);
}

void verify(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string token = req.get_param_value("token");
  if (token.empty()) return SendError(res, 400, "missing token");
  auto& failed = app.Limits().FailedTokens();
  std::string client = app.Limits().ClientAddress(req);
  // Check only looks, so successful sign-ins never count. Once an address reaches the failed-token
  // limit, every attempt gets 429 without touching the database, even with a valid token, until
  // its window ends.
  if (auto wait = failed.Check(client)) return SendTooManyRequests(res, wait);
  auto email = app.Data().ConsumeMagicLink(SHA256Hex(token), unixNow());
  if (!email) return SendInternalError(res, email.error());
  // The lookup succeeded but found no live link for this hash at this time: the only path that
  // counts a failure.
  if (!*email) {
    failed.Hit(client);
    return SendError(res, 401, "invalid or expired token");
  }
  auto user = app.Data().UserForEmail(**email);
  if (!user) return SendInternalError(res, user.error());
  // Same pattern as the magic link: the session row keeps the hash, and the plain token is
  // returned once, here.
  auto session = RandomToken();
  if (!session) return SendInternalError(res, session.error());
  if (auto st = app.Data().AddSession(SHA256Hex(*session), user->ID); !st) {
    return SendInternalError(res, st.error());
  }
  OrderedJson out;
  out["token"] = *session;
  out["user"] = UserJSON(*user);
  SendJSON(res, 200, out);
}

void me(App& app, const httplib::Request& req, httplib::Response& res) {
  auto user = RequireUser(app, req, res);
  if (!user) return;
  OrderedJson out;
  out["user"] = UserJSON(*user);
  SendJSON(res, 200, out);
}

void registerName(App& app, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  auto body = ReadJSONObject(req, res, reader);
  if (!body) return;
  auto user = RequireUser(app, req, res);
  if (!user) return;
  bool bad = false;
  auto name = StringMember(*body, "username", &bad);
  // The message restates IsValidUsername's rules; changing one needs the other.
  if (bad || !name || !IsValidUsername(*name)) {
    return SendError(res, 400,
                     "invalid username: 3-16 chars: lowercase letters, numbers, - and _; no "
                     "leading/trailing or repeated - or _");
  }
  auto claimed = app.Data().ClaimUsername(user->ID, *name);
  if (!claimed) {
    // A UsernameTaken cause anywhere in the error becomes 409; any other failure is a 500.
    if (claimed.error().Find<UsernameTaken>()) return SendError(res, 409, "username is taken");
    return SendInternalError(res, claimed.error());
  }
  OrderedJson out;
  out["user"] = UserJSON(*claimed);
  SendJSON(res, 200, out);
}

// The page behind the web link of a sign-in mail. It does not use the token up; it shows how
// to hand it to the program.
void verifyPage(const httplib::Request& req, httplib::Response& res) {
  std::string token = HTMLEscape(req.get_param_value("token"));
  std::string html =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sign in to Kiv</title></head>"
      "<body><h1>Sign in to Kiv</h1>\n<p><a href=\"kiv://verify?token=" +
      token + "\">Open Kiv to finish signing in</a></p>\n<p>Or run: <code>kiv login --verify " +
      token + "</code></p>\n</body></html>\n";
  // With default-src 'none' the page loads no script, style or other resource; it needs only
  // static markup and a link.
  res.set_header("Content-Security-Policy", "default-src 'none'");
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

void RegisterAuthRoutes(httplib::Server& srv, App& app) {
  srv.Post("/api/auth/magic-link",
           [&app](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { magicLink(app, req, res, reader); });
  srv.Get("/api/auth/verify",
          [&app](const httplib::Request& req, httplib::Response& res) { verify(app, req, res); });
  srv.Get("/api/auth/me",
          [&app](const httplib::Request& req, httplib::Response& res) { me(app, req, res); });
  srv.Post("/api/auth/register",
           [&app](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { registerName(app, req, res, reader); });
  srv.Get("/verify", verifyPage);
}

}  // namespace kiv::server
