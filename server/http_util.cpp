/*
 * Helpers shared by the HTTP handlers: JSON and error answers, bearer-token checks with a
 * per-client limit on failed tokens, bounded body reading, streaming a stored file, HTML escaping
 * and the JSON shapes of users, repos and files. The Require and Read helpers write the answer
 * into `res` themselves whenever they return nullopt, so a handler only has to return. Both token
 * checks run in the same order: hash the token, ask the failure limit, then look the token up.
 */
#include "server/http_util.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "server/crypto.h"

namespace kiv::server {

void SendJSON(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(DumpJSON(body), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  OrderedJson body;
  body["error"] = message;
  SendJSON(res, status, body);
}

// The full message goes only to stderr; the client gets a fixed text, with a full store reported
// as 507 rather than 500.
void SendInternalError(httplib::Response& res, const Error& e) {
  std::fprintf(stderr, "kiv-server: %s\n", e.Message().c_str());
  if (IsStorageFull(e)) return SendError(res, 507, "server storage is full");
  SendError(res, 500, "internal error");
}

namespace {

// The hash of the request's bearer token; nullopt (and a 401 answer) when it has none.
std::optional<std::string> bearerTokenHash(const httplib::Request& req, httplib::Response& res) {
  static constexpr std::string_view kScheme = "Bearer ";
  std::string header = req.get_header_value("Authorization");
  // The scheme match is case-sensitive and needs at least one byte after it: "Bearer " alone gets
  // a 401. For "Bearer abc" the hashed token is "abc".
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
    SendError(res, 401, "unauthorized");
    return std::nullopt;
  }
  return SHA256Hex(header.substr(kScheme.size()));
}

// Whether the client has sent too many unknown tokens lately (answered with 429). The check
// comes before the lookup, so that a blocked guesser learns nothing about its guesses.
bool tooManyFailures(App& app, const httplib::Request& req, httplib::Response& res,
                     std::string& client) {
  client = app.Limits().ClientAddress(req);
  auto wait = app.Limits().FailedTokens().Check(client);
  // A nonzero result from Check is the wait handed on to the 429 answer.
  if (wait == 0) return false;
  SendTooManyRequests(res, wait);
  return true;
}

}  // namespace

std::optional<User> RequireUser(App& app, const httplib::Request& req, httplib::Response& res) {
  auto token = bearerTokenHash(req, res);
  if (!token) return std::nullopt;
  std::string client;
  if (tooManyFailures(app, req, res, client)) return std::nullopt;
  // An error here is a storage failure, answered as 500 or 507; an empty value is an unknown
  // token.
  auto user = app.Data().SessionUser(*token);
  if (!user) {
    SendInternalError(res, user.error());
    return std::nullopt;
  }
  // Only an unknown token counts as a failure, never a storage error. The empty optional falls
  // through to the return below, so the caller still gets nullopt.
  if (!*user) {
    app.Limits().FailedTokens().Hit(client);
    SendError(res, 401, "unauthorized");
  }
  return *user;
}

std::optional<std::pair<User, Repo>> RequireOwnedRepo(App& app, const httplib::Request& req,
                                                      const std::string& repoID,
                                                      httplib::Response& res) {
  auto token = bearerTokenHash(req, res);
  if (!token) return std::nullopt;
  std::string client;
  if (tooManyFailures(app, req, res, client)) return std::nullopt;
  auto found = app.Data().SessionRepo(*token, repoID);
  if (!found) {
    SendInternalError(res, found.error());
    return std::nullopt;
  }
  if (!*found) {
    app.Limits().FailedTokens().Hit(client);
    SendError(res, 401, "unauthorized");
    return std::nullopt;
  }
  auto& [user, repo] = **found;
  // A known token without a matching repo gets 404 and does not count as a failed token.
  if (!repo) {
    SendError(res, 404, "repo not found");
    return std::nullopt;
  }
  return std::make_pair(std::move(user), std::move(*repo));
}

// Returns the reader's own result, false when the body could not be read whole.
bool DrainBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  auto drop = [](const char*, size_t) { return true; };
  // A multipart body can only be read through the multipart form of the reader.
  if (req.is_multipart_form_data()) {
    return reader([](const httplib::MultipartFormData&) { return true; }, drop);
  }
  return reader(drop);
}

void SendReadError(httplib::Response& res) {
  // The HTTP layer leaves 413 in the status when a body goes over the limit.
  if (res.status == 413) return SendError(res, 413, "request body too large");
  SendError(res, 400, "malformed or incomplete request body");
}

std::optional<Json> ReadJSONObject(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader, size_t limit) {
  if (req.is_multipart_form_data()) {
    if (!DrainBody(req, reader)) {
      SendReadError(res);
    } else {
      SendError(res, 400, "request body must be a JSON object");
    }
    return std::nullopt;
  }
  std::string body;
  bool tooLarge = false;
  // The callback keeps returning true past the limit so that the rest of the body is still read
  // and dropped; it only stops keeping bytes. With a limit of 10 and chunks of 6 and 6, the second
  // chunk sets tooLarge and `body` stays at 6 bytes; later chunks are dropped even if small.
  bool complete = reader([&](const char* data, size_t n) {
    if (body.size() + n > limit) tooLarge = true;
    if (!tooLarge) body.append(data, n);
    return true;
  });
  // Checked before `complete`, so a body that was both too large and cut short is answered 413.
  if (tooLarge) {
    SendError(res, 413, "request body too large");
    return std::nullopt;
  }
  if (!complete) {
    SendReadError(res);
    return std::nullopt;
  }
  // An empty body reads as an empty object, so optional fields can be sent with no body at all.
  auto parsed = ParseJSON(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!parsed || !parsed->is_object()) {
    SendError(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Absent and null both give nullopt and leave `*bad` alone; any other non-string sets it, so the
// caller must pass a valid flag set to false beforehand.
std::optional<std::string> StringMember(const Json& obj, const char* key, bool* bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

void StreamFile(httplib::Response& res, OpenedFile opened, const std::string& contentType) {
  struct Source {
    std::unique_ptr<ContentReader> content;
    std::vector<char> buf = std::vector<char>(256 * 1024);
  };
  // The shared Source keeps the reader and one 256 KiB buffer alive across every provider call;
  // each call reads at most that much at the offset asked for.
  auto src = std::make_shared<Source>(std::move(opened.Content));
  res.set_content_provider(
      static_cast<size_t>(opened.File.Size), contentType,
      [src](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t want = std::min(length, src->buf.size());
        auto n = src->content->ReadAt(static_cast<int64_t>(offset), src->buf.data(), want);
        // A read error, or no bytes before the declared size is reached, returns false and cuts
        // the response off.
        if (!n || *n == 0) return false;
        return sink.write(src->buf.data(), *n);
      },
      [src](bool) {});
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  // Reserves for the unescaped length; each escaped character adds 3 to 5 bytes beyond that.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string URLEncodePath(std::string_view path) { return PercentEncode(path, "/"); }

OrderedJson UserJSON(const User& u) {
  OrderedJson j;
  j["id"] = u.ID;
  j["email"] = u.Email;
  j["username"] = u.Username ? OrderedJson(*u.Username) : OrderedJson(nullptr);
  // These profile fields are always null or an empty list here; only id, email, username and the
  // two timestamps come from the user.
  j["display_name"] = nullptr;
  j["bio"] = nullptr;
  j["links"] = OrderedJson::array();
  j["avatar_file_id"] = nullptr;
  j["created_at"] = u.CreatedAt;
  j["updated_at"] = u.UpdatedAt;
  return j;
}

OrderedJson RepoJSON(const Repo& r) {
  OrderedJson j;
  j["id"] = r.ID;
  j["slug"] = r.Slug;
  j["displayName"] = r.DisplayName;
  j["visibility"] = r.Visibility;
  return j;
}

OrderedJson FileJSON(const StoredFile& f) {
  OrderedJson j;
  j["path"] = f.Path;
  j["sha256"] = f.SHA256;
  j["size"] = f.Size;
  j["fileId"] = f.ID;
  return j;
}

}  // namespace kiv::server
