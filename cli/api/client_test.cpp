// Transport behaviour of Client against a scripted server: URLs, headers, retries,
// cancellation, network failures and error bodies.
#include "api/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "api/scripted_server.h"

namespace kiv::api {
namespace {

using std::chrono::milliseconds;
using testing::Reply;
using testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

// Back-off waits start at 1 ms so retry cases finish quickly; tests that measure real waits build
// the client with NewClient directly or set BackoffBase themselves.
Client fastClient(const std::string& url, std::string token = "") {
  Client c = NewClient(url, std::move(token));
  c.BackoffBase = milliseconds(1);
  return c;
}

// Whole milliseconds from a to b, truncated toward zero, which is what the timing assertions
// compare against.
int64_t msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// Cancels `ctx` after `d` from another thread, as a signal would.
std::future<void> cancelAfter(Context& ctx, milliseconds d) {
  // The lambda holds ctx by reference, so the caller must keep the Context alive until the task
  // ends; a future from std::async blocks in its destructor until then.
  return std::async(std::launch::async, [&ctx, d] {
    std::this_thread::sleep_for(d);
    ctx.Cancel();
  });
}

TEST(ClientTest, TrailingSlashesOfTheBaseURLAreDropped) {
  ScriptedServer srv;
  // Any number of trailing slashes, including none, must give the same BaseURL and still produce a
  // target with a single slash before the path.
  for (std::string suffix : {"", "/", "///"}) {
    srv.Script({Reply{200, R"({"user":{}})"}});
    Client c = NewClient(srv.URL() + suffix, "");
    EXPECT_EQ(c.BaseURL, srv.URL());
    Context ctx;
    ASSERT_TRUE(c.GetMe(ctx)) << suffix;
    EXPECT_EQ(srv.Requests().back().Target, "/api/auth/me") << suffix;
  }
}

TEST(ClientTest, HeadersFollowTokenVersionAndKindOfRequest) {
  ScriptedServer srv;
  // The cases cover each thing that changes headers: no token versus a token, a release version
  // versus the default, and a JSON call versus a raw download, with and without a token.
  struct Case {
    std::string token, version;
    bool raw;  // a raw download instead of a JSON call
  } cases[] = {
      {"", "dev", false}, {"tok-1", "0.1.0", false}, {"", "dev", true}, {"t", "dev", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.token + " " + tc.version + (tc.raw ? " raw" : " json"));
    // Version is a global that the User-Agent header is expected to follow; it is set back to the
    // default after the loop.
    Version = tc.version;
    Client c = fastClient(srv.URL(), tc.token);
    c.WithRepo("r1");
    Context ctx;
    srv.Script({Reply{200, R"({"user":{}})"}});
    bool ok = tc.raw ? c.PullFile(ctx, "f", [](std::string_view) { return Status(); }).has_value()
                     : c.GetMe(ctx).has_value();
    ASSERT_TRUE(ok);
    testing::Seen got = srv.Requests().back();
    EXPECT_EQ(got.Header("User-Agent"), "kiv-cli/" + tc.version);
    EXPECT_EQ(got.Has("Authorization"), !tc.token.empty());
    if (!tc.token.empty()) {
      EXPECT_EQ(got.Header("Authorization"), "Bearer " + tc.token);
    }
    // Only JSON calls carry a Content-Type; the raw download sends none.
    EXPECT_EQ(got.Has("Content-Type"), !tc.raw);
    if (!tc.raw) {
      EXPECT_EQ(got.Header("Content-Type"), "application/json");
    }
  }
  Version = "dev";
}

TEST(ClientTest, RetriesOnlyRetryableStatuses) {
  // Builds a reply with a Retry-After header of the given value and, by default, an empty JSON
  // object as its body.
  auto ra = [](int status, std::string value, std::string body = "{}") {
    return Reply{status, std::move(body), "application/json", {{"Retry-After", std::move(value)}}};
  };
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  // Each case scripts at most three replies, and the expected request count shows whether the
  // client stopped early or used all three attempts. Statuses 408, 429, 500, 502, 503 and 504 are
  // retried; 400, 404 and 507 are not, and neither is a 429 whose Retry-After is too long to wait.
  struct Case {
    std::string name;
    std::vector<Reply> script;
    size_t requests;
    int status;       // of the APIError, 0 for success or no APIError
    std::string msg;  // of the error, "" for success
  } cases[] = {
      {"503 x3", {{503}, {503}, {503}}, 3, 503, "API error (503): server error (retrying)"},
      {"503 then 200", {{503}, {200, R"({"user":{}})"}}, 2, 0, ""},
      {"last retryable status wins", {{500}, {502}, {504}}, 3, 504, ""},
      {"408 then 200", {{408}, {200, R"({"user":{}})"}}, 2, 0, ""},
      {"429 Retry-After x3",
       {ra(429, "0"), ra(429, "0"), ra(429, "0")},
       3,
       0,
       "request failed after 3 attempts"},
      {"Retry-After keeps the last error", {ra(429, "0"), {503}, ra(429, "0")}, 3, 503, ""},
      {"Retry-After longer than worth waiting",
       {ra(429, "900", R"({"error":"too many requests; try again in 900 seconds"})")},
       1,
       429,
       "API error (429): too many requests; try again in 900 seconds"},
      {"429 then 503s end with the 503", {ra(429, "0"), {503}, {503}}, 3, 503, ""},
      {"507 at once",
       {{507, R"({"error":"server storage is full"})"}},
       1,
       507,
       "API error (507): server storage is full"},
      {"429 with a date",
       {ra(429, date), ra(429, date), ra(429, date)},
       3,
       429,
       "API error (429): server error (retrying)"},
      {"Retry-After only for 429", {ra(503, "0"), ra(503, "0"), ra(503, "0")}, 3, 503, ""},
      {"404 at once", {{404, R"({"error":"not found"})"}}, 1, 404, "API error (404): not found"},
      {"400 at once", {{400, R"({"error":"bad"})"}}, 1, 400, ""},
  };
  // With Retry-After, three 429s of zero seconds end with no APIError at all, while a value that
  // is not a number of seconds leaves a 429 APIError; an honoured 429 does not replace the error
  // before it, so 429, 503, 429 ends with 503.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv;
    srv.Script(tc.script);
    Context ctx;
    auto got = fastClient(srv.URL()).GetMe(ctx);
    EXPECT_EQ(srv.Requests().size(), tc.requests);
    // Success is the case with neither a status nor a message; the 429 case with status 0 and a
    // message expects a failure that carries no APIError.
    if (tc.status == 0 && tc.msg.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    const APIError* api = FindAPIError(got.error());
    EXPECT_EQ(api ? api->StatusCode : 0, tc.status);
    if (!tc.msg.empty()) {
      EXPECT_EQ(got.error().Message(), tc.msg);
    }
    // Every exchange here produced an answer, so none of these failures may count as a network
    // error.
    EXPECT_FALSE(IsNetwork(got.error()));
  }
}

TEST(ClientTest, RealBackOffDelays) {
  ScriptedServer srv;
  srv.Script({{503}, {503}, {503}});
  Client c = NewClient(srv.URL(), "");
  Context ctx;
  EXPECT_FALSE(c.GetMe(ctx));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);
  int64_t first = msBetween(seen[0].At, seen[1].At), second = msBetween(seen[1].At, seen[2].At);
  // With the default back-off, the first wait should fall between 1000 and 1250 ms and the second
  // between 2000 and 2500 ms, each with 150 ms allowed for scheduling.
  EXPECT_GE(first, 1000);
  EXPECT_LT(first, 1250 + 150);
  EXPECT_GE(second, 2000);
  EXPECT_LT(second, 2500 + 150);
}

TEST(ClientTest, RetryAfterWaitsThatManySecondsBeforeTheBackOff) {
  ScriptedServer srv;
  srv.Script(
      {Reply{429, "{}", "application/json", {{"Retry-After", "1"}}}, Reply{200, R"({"user":{}})"}});
  Client c = fastClient(srv.URL());
  c.BackoffBase = milliseconds(200);
  Context ctx;
  ASSERT_TRUE(c.GetMe(ctx));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  int64_t gap = msBetween(seen[0].At, seen[1].At);
  // The 1 s Retry-After is waited in full and the 200 ms back-off is added after it, so the gap is
  // at least 1200 ms; the upper bound allows 50 ms more back-off plus 150 ms of slack.
  EXPECT_GE(gap, 1200);
  EXPECT_LT(gap, 1250 + 150);
}

TEST(ClientTest, CancellationEndsWaitsAndTransfersAtOnce) {
  struct Case {
    std::string name;
    std::vector<Reply> script;
    milliseconds cancelAt;
    size_t requests;
  } cases[] = {
      {"before the first attempt", {{200}}, milliseconds(0), 0},
      {"during a back-off wait", {{503}, {200}}, milliseconds(200), 1},
      {"during a Retry-After wait",
       {Reply{429, "{}", "application/json", {{"Retry-After", "30"}}}},
       milliseconds(200),
       1},
      {"during a slow body",
       {Reply{200, "{\"us", "application/json", {}, milliseconds(5000)}},
       milliseconds(300),
       1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv;
    srv.Script(tc.script);
    Client c = NewClient(srv.URL(), "");
    // A 10 s back-off base and a 30 s Retry-After make any wait far longer than the 1500 ms limit,
    // so finishing under that limit shows the cancellation cut the wait or the slow body short.
    c.BackoffBase = milliseconds(10000);
    Context ctx;
    // A zero delay cancels up front, so not a single request may be sent; the canceller thread
    // still runs and cancels a second time.
    if (tc.cancelAt.count() == 0) ctx.Cancel();
    // Declared after ctx, so it is destroyed first and waits for its thread before ctx goes away.
    auto canceller = cancelAfter(ctx, tc.cancelAt);
    auto start = Clock::now();
    auto got = c.GetMe(ctx);
    int64_t took = msBetween(start, Clock::now());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsCancelled()) << got.error().Message();
    EXPECT_FALSE(IsNetwork(got.error()));
    // A cancelled call is reported only as cancellation, never as a network or server error, even
    // when an answer had already started to arrive.
    EXPECT_FALSE(FindAPIError(got.error()));
    EXPECT_LT(took, 1500);
    EXPECT_EQ(srv.Requests().size(), tc.requests);
  }
}

// Binding to port 0 lets the kernel pick a free loopback port; the socket is closed before
// returning, so nothing listens there and a connection to it is expected to be refused.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientTest, FailedExchangesAreNetworkErrorsAfterThreeAttempts) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
  Context ctx;
  auto refused = fastClient(url).GetMe(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNetwork(refused.error()));
  EXPECT_FALSE(refused.error().IsCancelled());
  // The message must begin with the method, the full URL and ": ", which rfind at position 0
  // checks.
  EXPECT_EQ(refused.error().Message().rfind("GET " + url + "/api/auth/me: ", 0), 0u)
      << refused.error().Message();

  // A time limit before the answer is retried; one while its body arrives is not, since
  // part of the body may already have gone to the caller.
  ScriptedServer srv;
  // The silent reply holds back the whole answer past the 300 ms limit, while stalled and
  // brokenError send part of a body and then stall.
  Reply silent{200, "{}", "application/json", {}, milliseconds(0), milliseconds(3000)};
  Reply stalled{200, "{", "application/json", {}, milliseconds(3000)};
  Reply brokenError{404, "{\"err", "application/json", {}, milliseconds(3000)};
  srv.Script({silent, silent, silent, stalled, brokenError});
  Client c = fastClient(srv.URL());
  c.Timeout = milliseconds(300);
  // The first call uses up all three silent replies through retries; the second stops after the
  // one stalled reply, so the counts are cumulative, 3 and then 4.
  for (size_t requests : {3, 4}) {
    auto timedOut = c.GetMe(ctx);
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(IsNetwork(timedOut.error())) << timedOut.error().Message();
    EXPECT_EQ(srv.Requests().size(), requests);
  }
  // An error answer whose body breaks off is still that error answer.
  auto lost = c.GetMe(ctx);
  ASSERT_FALSE(lost);
  // The 404 status survives even though its body could not be read, and the call is not retried,
  // leaving five requests in all.
  EXPECT_EQ(lost.error().Message(), "API error (404): failed to read error response");
  EXPECT_EQ(srv.Requests().size(), 5u);
}

TEST(ClientTest, ErrorBodiesBecomeAPIErrors) {
  struct Case {
    int status;
    // A non-empty string error member becomes the message; an empty or non-string member, HTML or
    // an empty body leave the raw body as the message; Code is set only for a 413 whose error is
    // exactly quota_exceeded, with nothing trimmed.
    std::string body, message, code;
  } cases[] = {
      {400, R"({"error":"slug taken"})", "slug taken", ""},
      {413, R"({"error":"quota_exceeded"})", "quota_exceeded", "quota_exceeded"},
      {400, R"({"error":"quota_exceeded"})", "quota_exceeded", ""},
      {413, R"({"error":"quota_exceeded "})", "quota_exceeded ", ""},
      {401, R"({"error":""})", R"({"error":""})", ""},
      {409, R"({"error":5})", R"({"error":5})", ""},
      {404, "<html><body>Not Found</body></html>\n", "<html><body>Not Found</body></html>\n", ""},
      {403, "", "", ""},
  };
  ScriptedServer srv;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The text/html content type is there on purpose: the JSON bodies are decoded regardless of
    // it.
    srv.Script({Reply{tc.status, tc.body, "text/html"}});
    Context ctx;
    auto got = fastClient(srv.URL()).GetMe(ctx);
    ASSERT_FALSE(got);
    const APIError* api = FindAPIError(got.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, tc.status);
    EXPECT_EQ(api->Message, tc.message);
    EXPECT_EQ(api->Code, tc.code);
    EXPECT_EQ(got.error().Message(),
              "API error (" + std::to_string(tc.status) + "): " + tc.message);
    EXPECT_EQ(IsQuotaExceeded(got.error()), !tc.code.empty());
    EXPECT_EQ(IsUnauthorized(got.error()), tc.status == 401);
  }
}

TEST(ClientTest, ClassificationSurvivesWrapping) {
  // Wrap puts its context and a colon in front of the message; classification still finds the
  // APIError however many layers deep it sits.
  Error quota = Error::Wrap("pushing a.txt", ToError({413, "quota_exceeded", "quota_exceeded"}));
  EXPECT_EQ(quota.Message(), "pushing a.txt: API error (413): quota_exceeded");
  EXPECT_TRUE(IsQuotaExceeded(quota));
  EXPECT_FALSE(IsUnauthorized(quota));
  Error denied = Error::Wrap("sync", Error::Wrap("pulling a", ToError({401, "unauthorized", ""})));
  EXPECT_TRUE(IsUnauthorized(denied));
  EXPECT_FALSE(IsNetwork(denied));
}

}  // namespace
}  // namespace kiv::api
