/*
 * Unit tests for the base layer: chained errors and how they are classified, cancelling a Context
 * from another thread or by a signal, and the JSON helpers' encoding, HTML escaping and cutting of
 * big containers into pieces. Each test builds its inputs inline and checks exact strings, so a
 * change to a message format or an escape rule fails here. The signal test raises the signal while
 * a SignalScope is alive and checks the cancellation after the scope has ended.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace kiv {
namespace {

// A payload type used nowhere else, so Find<Payload>() can only succeed through the error that
// carries it.
struct Payload {
  int code;
};

TEST(ErrorTest, WrapKeepsChainAndPayloadRetrievable) {
  Error inner = Error::WithPayload("API error (413): quota_exceeded", Payload{413});
  // The inner error becomes the cause, so Find walks one link down the chain to reach the payload.
  Error outer = Error::Wrap("pushing a.txt", inner);
  EXPECT_EQ(outer.Message(), "pushing a.txt: API error (413): quota_exceeded");
  ASSERT_NE(outer.Find<Payload>(), nullptr);
  EXPECT_EQ(outer.Find<Payload>()->code, 413);
  // An error built from a message alone has an empty payload, so the search ends at nullptr.
  EXPECT_EQ(Error("plain").Find<Payload>(), nullptr);
}

TEST(ErrorTest, ErrnoClassificationSearchesChain) {
  // The directory does not exist, so open fails with ENOENT and ReadFile reports it through
  // FromErrno.
  auto r = ReadFile("/nonexistent-dir-kiv/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /nonexistent-dir-kiv/x: No such file or directory");
  Error wrapped = Error::Wrap("reading index", r.error());
  // HasErrno walks the chain, so the ENOENT held by the cause still classifies the wrapper.
  EXPECT_TRUE(wrapped.IsNotExist());
  // EACCES is in the chain but is not ENOENT, so IsNotExist stays false.
  EXPECT_FALSE(Error::Wrap("x", Error::FromErrno("open", EACCES)).IsNotExist());
}

TEST(ContextTest, CancelWakesSleeperAtOnce) {
  Context ctx;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // A false result means the wait was woken by Cancel; the 5-second bound below rules out the
  // 10-second timeout.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // IsCancelled finds the CancelledError payload through the wrapping error.
  EXPECT_TRUE(Error::Wrap("pulling", Context::CancelledErr()).IsCancelled());
}

TEST(ContextTest, SleepWithoutCancelRunsFullDuration) {
  Context ctx;
  // With nobody cancelling, the wait times out and SleepFor returns true.
  EXPECT_TRUE(ctx.SleepFor(std::chrono::milliseconds(20)));
  EXPECT_FALSE(ctx.Cancelled());
}

TEST(ContextTest, SignalCancelsInsteadOfEndingProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    Context ctx;
    {
      SignalScope scope(ctx);
      // The handler writes the signal number into the scope's pipe, and the watcher thread then
      // cancels ctx, which wakes the sleep below.
      kill(getpid(), sig);
      EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
    }
    // The destructor restores the old handlers but does not clear the flag, so the cancellation
    // outlives the scope.
    EXPECT_TRUE(ctx.Cancelled());
  }
}

TEST(JsonTest, HtmlSafeAndInvalidUtf8Replaced) {
  // The invalid byte is replaced by the encoder with U+FFFD; HTMLSafeJSON then escapes the angle
  // brackets, the ampersand and the line separator.
  OrderedJson j = {{"m", "a<b>&c\xE2\x80\xA8"}, {"bad", std::string("x\xFFy")}};
  EXPECT_EQ(HTMLSafeJSON(DumpJSON(j)),
            "{\"m\":\"a\\u003cb\\u003e\\u0026c\\u2028\",\"bad\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_FALSE(ParseJSON("{oops"));
}

// The direct writers of big documents must produce the encoder's bytes for every string.
TEST(JsonTest, AppendedStringsMatchTheEncoder) {
  // The cases cover quoting, control bytes, an embedded NUL, valid multibyte text and several
  // kinds of invalid UTF-8, which take the encoder fallback.
  const std::string cases[] = {
      "",
      "plain/path.txt",
      "quote\" back\\slash /slash",
      "\b\f\n\r\t",
      std::string("nul\0mid", 7),
      "\x01\x1f\x7f",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",
      "bad \xFF byte",
      "cut \xE6\x97",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "\xF4\x90\x80\x80 above U+10FFFF",
      "\xC3\xA9\"\xFF\n",
  };
  for (const std::string& s : cases) {
    std::string out = "x";
    AppendJSONString(out, s);
    // The leading "x" checks that the string is appended and not written over the output.
    EXPECT_EQ(out, "x" + DumpJSON(Json(s))) << s;
  }
}

// Big documents are read in pieces cut between the elements of their one big container: a cut
// never falls inside a string (escaped quotes, backslashes before a closing quote) or a nested
// container, and what cannot be cut cleanly is refused for the whole reading to decide.
TEST(JsonTest, PiecesAreCutBetweenElementsOnly) {
  // `end` is the expected position just past the container, and `pieces` are the wrapped runs in
  // order.
  struct Case {
    std::string text;
    size_t pieceBytes;
    std::vector<std::string> pieces;
    size_t end;
  } cases[] = {
      {"[]", 1, {}, 2},
      {"{ } x", 1, {}, 3},
      {"[1,2,3]", 1, {"[1]", "[2]", "[3]"}, 7},
      {"[1,2,3]", 100, {"[1,2,3]"}, 7},
      {"[11,22,33,44]", 5, {"[11,22]", "[33,44]"}, 13},
      {R"({"a,b": [1,{"c":","}], "d\"": 2, "e\\": "\\\\"})",
       1,
       {R"({"a,b": [1,{"c":","}]})", R"({ "d\"": 2})", R"({ "e\\": "\\\\"})"},
       47},
      {R"([ [1,2] , {"k":[3]} ])", 1, {"[ [1,2] ]", R"([ {"k":[3]} ])"}, 21},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    // For "[11,22,33,44]" with 5 bytes: at the comma at 6 the run from 1 is 5 bytes, so "[11,22]"
    // is flushed; the close at 12 flushes "[33,44]".
    auto end = ForEachPiece(c.text, 0, c.pieceBytes, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    ASSERT_TRUE(end) << c.text;
    EXPECT_EQ(*end, c.end) << c.text;
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
  // These have empty elements, an unclosed container, an unterminated string (the last quote is
  // escaped) or no opening bracket at the start.
  for (std::string bad : {"[1,]", "[,1]", "[1,,2]", "[1, ]", "[1", "[\"a]", "[\"a\\\"]", "x[]"}) {
    EXPECT_FALSE(ForEachPiece(bad, 0, 1, [](std::string_view) { return true; })) << bad;
  }
  // A reader's refusal ends the cutting.
  int seen = 0;
  // The reader refuses on its second call, so cutting stops there and the result is nullopt.
  EXPECT_FALSE(ForEachPiece("[1,2,3]", 0, 1, [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace kiv
