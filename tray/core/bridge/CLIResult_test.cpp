/*
 * Checks, case by case, how error messages and sign-in events are picked out of kiv output and how
 * AuthError texts read.
 */
#include "bridge/CLIResult.h"

#include <gtest/gtest.h>

#include "bridge/CLIAuth.h"

namespace kiv::tray {
namespace {

TEST(CLIResultTest, FindErrorMessage) {
  struct Case {
    const char* name;
    QString output;
    std::optional<QString> message;
  };
  // Each case pins one rule of findErrorMessage. Empty or non-text "error" values are passed over,
  // and the first usable event wins. CRLF endings and surrounding spaces and tabs are tolerated,
  // non-object lines and JSON arrays are ignored, and only the "error" key counts, never
  // "message".
  const Case cases[] = {
      {"skips empty error text",
       "{\"type\":\"progress\",\"message\":\"x\"}\n{\"type\":\"error\",\"error\":\"\"}\n"
       "{\"type\":\"error\",\"error\":\"second\"}\n",
       "second"},
      {"skips non-text error",
       "{\"type\":\"error\",\"error\":5}\n{\"type\":\"error\",\"error\":\"b\"}", "b"},
      {"first usable wins",
       "{\"type\":\"error\",\"error\":\"a\"}\r\n{\"type\":\"error\",\"error\":\"b\"}", "a"},
      {"crlf and padding", "  \t{\"type\":\"error\",\"error\":\"pad\"}\t \r\n", "pad"},
      {"non-JSON lines ignored", "WARN: x\n[1,2]\n{\"type\":\"error\",\"error\":\"y\"}", "y"},
      {"message key is not the error", "{\"type\":\"error\",\"message\":\"m\"}", std::nullopt},
      {"none", "{\"type\":\"success\",\"message\":\"ok\"}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findErrorMessage(c.output), c.message);
  }
}

TEST(CLIResultTest, ErrorMessagePrefersEventThenStandardError) {
  struct Case {
    QString out;
    QString err;
    std::optional<QString> message;
  };
  // The exit code is fixed at 1. The cases show the event text beating standard error,
  // whitespace-only standard error giving nothing, and standard error being trimmed on both sides,
  // including a leading line feed.
  const Case cases[] = {
      {"{\"type\":\"error\",\"error\":\"event\"}", "stderr text", "event"},
      {"", "  \n", std::nullopt},
      {"", "word\n", "word"},
      {"{\"type\":\"info\",\"message\":\"x\"}", "\n  Error: bad flag \n", "Error: bad flag"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((CLIAuthResult{c.out, c.err, 1}.errorMessage()), c.message) << c.err.toStdString();
  }
}

TEST(CLIResultTest, ParseAuthEvent) {
  struct Case {
    const char* name;
    QString output;
    std::optional<AuthEvent> event;
  };
  // Cases cover an empty username turning into none and an auth event found after another event
  // with CRLF endings. They also cover earlier auth events that lack either authState or email
  // being skipped in favour of a later complete one.
  const Case cases[] = {
      {"signed in with username",
       R"({"type":"auth","authState":"signedIn","email":"a@b","username":"ann"})",
       AuthEvent{"signedIn", "a@b", "ann"}},
      {"empty username is none",
       R"({"type":"auth","authState":"signedIn","email":"a@b","username":""})",
       AuthEvent{"signedIn", "a@b", std::nullopt}},
      {"awaiting, after other events and CRLF",
       "{\"type\":\"info\",\"message\":\"sent\"}\r\n"
       "{\"type\":\"auth\",\"authState\":\"awaitingVerification\",\"email\":\"c@d\"}\r\n",
       AuthEvent{"awaitingVerification", "c@d", std::nullopt}},
      {"events lacking state or email skipped",
       "{\"type\":\"auth\",\"email\":\"x@y\"}\n{\"type\":\"auth\",\"authState\":\"signedIn\"}\n"
       "{\"type\":\"auth\",\"authState\":\"signedIn\",\"email\":\"z@w\"}",
       AuthEvent{"signedIn", "z@w", std::nullopt}},
      {"none", R"({"type":"success","message":"Logged in"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAuthEvent(c.output), c.event);
  }
}

TEST(CLIResultTest, AuthErrorDescriptions) {
  EXPECT_EQ(AuthError::cliFailed("kiv CLI exited with code 1").description(),
            "kiv CLI exited with code 1");
  EXPECT_EQ(AuthError::unexpectedResponse().description(), "Unexpected response from the kiv CLI");
  // Equality compares the message too, so two CLIFailed errors with different texts differ.
  EXPECT_NE(AuthError::cliFailed("a"), AuthError::cliFailed("b"));
}

}  // namespace
}  // namespace kiv::tray
