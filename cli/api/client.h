// The one client every conversation with the server goes through: request building, retries
// with back-off, error decoding, and the server's endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/models.h"
#include "api/sync.h"
#include "base/context.h"

namespace kiv::api {

// Sent in the User-Agent as "kiv-cli/<Version>"; the program sets it at start-up.
extern std::string Version;

// A request body readable from any offset, so that a retry can send it again from the start
// without the whole body having to sit in memory.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual int64_t Size() const = 0;
  // Copies up to `len` bytes starting at `offset`; returns 0 only at the end.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const = 0;
};

// One exchange to perform; every attempt sends it afresh.
struct Request {
  std::string Method;
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value" lines
  const RequestBody* Body = nullptr;
  // Where a success body goes as it arrives; without one the body is kept in the response.
  const BodyWriter* Sink = nullptr;
  // Hears the request-body bytes sent so far (may be null).
  const ByteProgress* Sent = nullptr;
  // Pacing in bytes per second for the body sent and the body received; 0: as fast as it goes.
  int64_t MaxSendSpeed = 0;
  int64_t MaxRecvSpeed = 0;
};

// A server answer, whatever its status.
struct Response {
  int StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body, unless a success body went to the request's sink. Error bodies are always kept.
  std::string Body;
  // Reading the body failed part-way (only kept for error statuses).
  bool BodyIncomplete = false;

  // The first value of the header `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

class Client : public SyncClient {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string Token;    // empty when signed out
  std::string RepoID;   // empty for calls that are not repo-scoped
  // Whole-exchange limit per request: connection, request, headers and body together.
  std::chrono::milliseconds Timeout{std::chrono::seconds(300)};
  // Back-off before attempt n (n >= 1) is BackoffBase * 2^(n-1) plus up to a quarter of that.
  std::chrono::milliseconds BackoffBase{std::chrono::seconds(1)};
  // Bytes per second each request may send and receive (libcurl paces it); 0: no limit.
  int64_t MaxBytesPerSecond = 0;

  Client& WithRepo(std::string repoID);

  Result<MagicLinkResponse> RequestMagicLink(const Context& ctx, const std::string& email) const;
  Result<VerifyResponse> VerifyToken(const Context& ctx, const std::string& token) const;
  Result<MeResponse> GetMe(const Context& ctx) const;
  Result<RegisterResponse> Register(const Context& ctx, const std::string& username) const;
  Result<std::vector<Repo>> ListRepos(const Context& ctx) const;
  Result<Repo> CreateRepo(const Context& ctx, const std::string& displayName,
                          const std::string& slug) const;

  Result<std::vector<ServerFile>> GetServerManifest(const Context& ctx) override;
  Status PullFile(const Context& ctx, const std::string& fileID, const BodyWriter& w) override;
  Result<std::string> PushFile(const Context& ctx, const PushMetadata& meta,
                               const std::string& localPath,
                               const ByteProgress& sent = {}) override;
  Result<int64_t> CommitDeletions(const Context& ctx,
                                  const std::vector<std::string>& paths) override;

 private:
  std::string syncPath(std::string_view suffix) const;
  Request newRequest(std::string_view method, std::string_view path,
                     std::string_view contentType) const;
  Result<Json> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                      const OrderedJson* body) const;
  Result<Response> doRaw(const Context& ctx, std::string_view method, std::string_view path,
                         const RequestBody* body, std::string_view contentType,
                         const BodyWriter* sink, const ByteProgress* sent = nullptr) const;
  Result<Response> doWithRetry(const Context& ctx, const Request& req) const;
  std::chrono::milliseconds backoff(int attempt) const;

  static APIError parseError(const Response& resp);
  // `s` as one path segment: everything but A-Z a-z 0-9 - . _ ~ becomes %XX, and a segment
  // of dots alone is encoded too, so that nothing on the way reads it as "." or "..".
  static std::string escapePathSegment(std::string_view s);
};

// A client for `baseURL` (trailing "/" removed) acting with `token`.
Client NewClient(std::string_view baseURL, std::string token);

}  // namespace kiv::api
