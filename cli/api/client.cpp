/*
 * Carries every exchange with the server. newRequest sets the method, URL, common headers and
 * pacing, and doWithRetry repeats an exchange on network failures and retryable statuses with
 * jittered back-off. doJSON and doRaw sit on doWithRetry, and doJSON turns error statuses into
 * APIError through parseError. Bodies are read through RequestBody::ReadAt so that each attempt
 * can send them again from the start.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <random>

#include "api/transport.h"

namespace kiv::api {

std::string Version = "dev";

namespace {

// Attempts in all, so a request sleeps its back-off at most twice.
constexpr int kMaxAttempts = 3;
// The longest Retry-After worth waiting out within one command; a longer one (a sign-in limit
// counts in minutes) is reported at once, with the server's word on when to try again.
constexpr int32_t kMaxRetryAfterWait = 60;

// A JSON request body held in memory.
class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const override {
    auto off = static_cast<size_t>(offset);
    // An offset at or past the end returns 0, which is the end-of-body signal.
    if (off >= data_.size()) return 0;
    size_t n = std::min(len, data_.size() - off);
    std::memcpy(buf, data_.data() + off, n);
    return n;
  }

 private:
  std::string data_;
};

bool retryableStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// Retry-After as whole seconds; the HTTP-date form (or anything else) gives nothing.
std::optional<int32_t> retryAfterSeconds(const std::string& value) {
  int32_t secs = 0;
  const char* end = value.data() + value.size();
  auto [p, ec] = std::from_chars(value.data(), end, secs);
  // "120" gives 120, while "2 min" fails on p != end, "-5" fails the sign check, and an empty
  // value is refused outright.
  if (value.empty() || ec != std::errc() || p != end || secs < 0) return std::nullopt;
  return secs;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Every trailing slash is removed, so a base ending in "//" loses both and paths can be appended
// with their own leading "/".
Client NewClient(std::string_view baseURL, std::string token) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  Client c;
  c.BaseURL = std::string(baseURL);
  c.Token = std::move(token);
  return c;
}

Client& Client::WithRepo(std::string repoID) {
  RepoID = std::move(repoID);
  return *this;
}

std::string Client::escapePathSegment(std::string_view s) {
  // ".." becomes "%2E%2E", while "a.b" and "..a" keep their dots, since only a segment made of
  // dots alone is escaped.
  bool dotsOnly = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) && !(dotsOnly && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Client::syncPath(std::string_view suffix) const {
  return "/api/sync/" + escapePathSegment(RepoID) + std::string(suffix);
}

Request Client::newRequest(std::string_view method, std::string_view path,
                           std::string_view contentType) const {
  Request req;
  req.Method = std::string(method);
  req.URL = BaseURL + std::string(path);
  // A header without a value stops libcurl from adding one of its own.
  req.Headers.push_back(contentType.empty() ? "Content-Type:"
                                            : "Content-Type: " + std::string(contentType));
  req.Headers.push_back("Expect:");
  if (!Token.empty()) req.Headers.push_back("Authorization: Bearer " + Token);
  req.Headers.push_back("User-Agent: kiv-cli/" + Version);
  req.MaxSendSpeed = MaxBytesPerSecond;
  req.MaxRecvSpeed = MaxBytesPerSecond;
  return req;
}

std::chrono::milliseconds Client::backoff(int attempt) const {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // With BackoffBase at 1 s, attempt 1 waits 1000–1249 ms and attempt 2 waits 2000–2499 ms.
  auto delay = BackoffBase * (int64_t{1} << (attempt - 1));
  auto quarter = delay.count() / 4;
  // Below 4 ms the quarter is 0 and the jitter range would be empty, so the delay is used as it
  // is.
  if (quarter <= 0) return delay;
  std::uniform_int_distribution<int64_t> jitter(0, quarter - 1);
  return delay + std::chrono::milliseconds(jitter(rng));
}

Result<Response> Client::doWithRetry(const Context& ctx, const Request& req) const {
  std::optional<Error> last;
  for (int n = 0; n < kMaxAttempts; ++n) {
    // A sleep that returns false ends the request as cancelled.
    if (n > 0 && !ctx.SleepFor(backoff(n))) return Fail(Context::CancelledErr());
    if (ctx.Cancelled()) return Fail(Context::CancelledErr());
    Attempt a = Exchange(ctx, req, Timeout);
    if (!a.Resp) {
      // Only network errors are retried. Any other transport error ends the loop at once, and a
      // network error is kept to report if no later attempt succeeds.
      if (!IsNetwork(*a.Err)) return Fail(std::move(*a.Err));
      last = std::move(a.Err);
      continue;
    }
    int status = a.Resp->StatusCode;
    if (retryableStatus(status)) {
      // Only a 429 has its Retry-After read. Other retryable statuses, and a 429 without a plain
      // number of seconds, fall back to the back-off alone.
      auto wait = status == 429 ? retryAfterSeconds(a.Resp->Header("Retry-After")) : std::nullopt;
      // Longer than a command should hang: the answer goes back as it is, and its error text
      // says when to try again.
      if (wait && *wait > kMaxRetryAfterWait) return std::move(*a.Resp);
      if (!wait) {
        last = ToError(APIError{status, "server error (retrying)", ""});
      } else if (n + 1 < kMaxAttempts) {
        // Waited out only when another attempt follows.
        if (!ctx.SleepFor(std::chrono::seconds(*wait))) return Fail(Context::CancelledErr());
      }
      // After a Retry-After wait, the next pass still sleeps its back-off as well. A 429 that gave
      // a wait leaves `last` as it was, so the loop can end on an earlier error or on the generic
      // message.
      continue;
    }
    if (a.Err) {
      // The answer came but its body broke off: an error answer still counts as that error;
      // a success whose body is lost is a failed exchange.
      if (status < 400) return Fail(std::move(*a.Err));
      // The flag makes parseError report "failed to read error response" rather than read a
      // partial body.
      a.Resp->BodyIncomplete = true;
    }
    return std::move(*a.Resp);
  }
  if (last) return Fail(std::move(*last));
  return Fail(fmt::format("request failed after {} attempts", kMaxAttempts));
}

Result<Response> Client::doRaw(const Context& ctx, std::string_view method, std::string_view path,
                               const RequestBody* body, std::string_view contentType,
                               const BodyWriter* sink, const ByteProgress* sent) const {
  Request req = newRequest(method, path, contentType);
  req.Body = body;
  req.Sink = sink;
  req.Sent = sent;
  return doWithRetry(ctx, req);
}

Result<Json> Client::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const OrderedJson* body) const {
  std::optional<StringBody> encoded;
  // The optional keeps the encoded body alive until doWithRetry returns, since the request holds
  // only a pointer to it.
  if (body != nullptr) encoded.emplace(DumpJSON(*body));
  Request req = newRequest(method, path, "application/json");
  req.Body = encoded ? &*encoded : nullptr;
  Result<Response> resp = doWithRetry(ctx, req);
  if (!resp) return Fail(std::move(resp.error()));
  // A status of 400 or above becomes an error built by parseError; only the body of a lower status
  // is parsed as JSON.
  if (resp->StatusCode >= 400) return Fail(ToError(parseError(*resp)));
  return ParseJSON(resp->Body);
}

APIError Client::parseError(const Response& resp) {
  APIError e;
  e.StatusCode = resp.StatusCode;
  if (resp.BodyIncomplete) {
    e.Message = "failed to read error response";
    return e;
  }
  std::string text;
  // Only a JSON object with a string "error" field yields a message; otherwise the raw body is
  // used, so a plain-text error still reads.
  if (Result<Json> j = ParseJSON(resp.Body); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string())
      text = it->get<std::string>();
  }
  if (text.empty()) {
    e.Message = resp.Body;
    return e;
  }
  e.Message = text;
  // Code is set only for a 413 whose text is exactly kQuotaExceeded, which lets callers tell a
  // quota stop from other errors.
  if (resp.StatusCode == 413 && text == kQuotaExceeded) e.Code = kQuotaExceeded;
  return e;
}

}  // namespace kiv::api
