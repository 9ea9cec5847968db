// Helpers of the request handlers: JSON responses and error bodies, the signed-in user, request
// bodies, and the wire form of the records.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "server/app.h"
#include "server/store.h"

namespace kiv::server {

void SendJSON(httplib::Response& res, int status, const OrderedJson& body);
// Every error leaves as {"error": message}.
void SendError(httplib::Response& res, int status, const std::string& message);
// A failure of the server itself: logged on standard error, answered with a bare 500, or 507
// when the disk or quota under the data is full.
void SendInternalError(httplib::Response& res, const Error& e);

// The user behind the request's bearer token; answers 401 and returns nullopt when there is
// none or it is unknown.
std::optional<User> RequireUser(App& app, const httplib::Request& req, httplib::Response& res);
// The signed-in user and their repo named in the path, looked up together; answers 401 as
// RequireUser does, and 404 for other users' and unknown repos.
std::optional<std::pair<User, Repo>> RequireOwnedRepo(App& app, const httplib::Request& req,
                                                      const std::string& repoID,
                                                      httplib::Response& res);

// Reads a JSON object body of at most `limit` bytes. Answers 400 or 413 and returns nullopt
// when the body is not one. The whole body is always consumed, so the answer reaches a
// client that is still sending.
std::optional<Json> ReadJSONObject(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader, size_t limit = 8 << 20);
// Reads and drops the rest of the body; false when it could not be read whole.
bool DrainBody(const httplib::Request& req, const httplib::ContentReader& reader);
// Answers a body that could not be read: 413 when it went over the size limit, else 400.
void SendReadError(httplib::Response& res);

// Answers with the content of an open stored file, read a chunk at a time; takes over its
// content reader.
void StreamFile(httplib::Response& res, OpenedFile opened, const std::string& contentType);

// Member `key` as a string: nullopt when absent or null; sets *bad when of another type.
std::optional<std::string> StringMember(const Json& obj, const char* key, bool* bad);

// Text made safe for HTML element content and quoted attribute values.
std::string HTMLEscape(std::string_view text);
// Percent-encodes everything but unreserved characters and "/", for paths in links.
std::string URLEncodePath(std::string_view path);

OrderedJson UserJSON(const User& u);
OrderedJson RepoJSON(const Repo& r);
OrderedJson FileJSON(const StoredFile& f);

}  // namespace kiv::server
