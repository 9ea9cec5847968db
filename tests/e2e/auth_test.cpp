// Sign-in commands and repos, against a real kiv-server.
#include <fstream>

#include "fixture.h"

namespace kiv::e2e {
namespace {

using AuthTest = E2ETest;

TEST_F(AuthTest, EmailLoginOnDevServerThenWhoamiAndLogout) {
  RunResult login = Kiv({"--json", "login", "--email", "ann@example.test"});
  ASSERT_EQ(login.status, 0) << login.err;
  auto ev = Events(login.out);
  ASSERT_EQ(ev.size(), 3u) << login.out;
  EXPECT_EQ(ev[0]["message"], "Dev mode: token received directly");
  EXPECT_EQ(ev[1]["message"], "Logged in as ann@example.test");
  EXPECT_EQ(ev[2]["type"], "auth");
  EXPECT_EQ(ev[2]["authState"], "signedIn");
  EXPECT_FALSE(ev[2].contains("username"));
  EXPECT_NE(ReadFileOrEmpty(home_ + "/.config/kiv/config.json").find("ann@example.test"),
            std::string::npos);

  RunResult who = Kiv({"whoami"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, "OK: ann@example.test\n");
  RunResult whoJSON = Kiv({"--json", "whoami"});
  EXPECT_EQ(EventsOfType(whoJSON.out, "auth").size(), 1u);

  for (int i = 0; i < 2; ++i) {  // the second time already signed out
    RunResult out = Kiv({"logout"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "OK: Logged out\n");
  }
  RunResult after = Kiv({"whoami"});
  EXPECT_EQ(after.status, 2);
  EXPECT_EQ(after.err, "ERROR: Not logged in. Run 'kiv login' first.\n");
}

TEST_F(AuthTest, InteractiveLoginClaimsUsernameOnce) {
  // The piped text answers the two prompts in order: the email first, then the username to claim.
  RunResult r = Kiv({"login"}, {.stdinText = "bob@example.test\nbob_1\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Email: "), std::string::npos);
  EXPECT_NE(r.out.find("Username (3-16 chars"), std::string::npos);
  EXPECT_NE(r.out.find("OK: Username claimed: @bob_1"), std::string::npos) << r.out;
  RunResult who = Kiv({"whoami"});
  EXPECT_EQ(who.out, "OK: bob@example.test (@bob_1)\n");
  RunResult json = Kiv({"--json", "whoami"});
  EXPECT_EQ(EventsOfType(json.out, "auth").at(0)["username"], "bob_1");

  // A taken or malformed name: one attempt, an error, and still a successful login.
  RunResult taken = Kiv({"login"}, {.stdinText = "carl@example.test\nbob_1\n"});
  // The claim of an already-taken name is rejected with 409. It is reported on stderr, yet the
  // exit status stays 0 because the sign-in itself succeeded.
  EXPECT_EQ(taken.status, 0);
  EXPECT_NE(taken.err.find("ERROR: Failed to claim username: API error (409)"), std::string::npos)
      << taken.err;
}

TEST_F(AuthTest, InputAndTokenFailures) {
  // Without --email and with no stdin text, the email prompt reads nothing, so login stops with
  // status 1.
  RunResult noEmail = Kiv({"login"});
  EXPECT_EQ(noEmail.status, 1);
  EXPECT_EQ(noEmail.err, "ERROR: Email is required\n");

  RunResult bad = Kiv({"login", "--token", "not-a-session"});
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 only matches at the start, so this is a prefix check on the error text.
  EXPECT_EQ(bad.err.rfind("ERROR: Invalid token: API error (401)", 0), 0u) << bad.err;

  // Passing both --email and --verify is refused with status 1, and nothing reaches stdout even in
  // JSON mode.
  RunResult both = Kiv({"--json", "login", "--email", "a@b", "--verify", "x"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");

  RunResult unreachable =
      Kiv({"login", "--email", "a@example.test"}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.err.rfind("ERROR: Failed to send magic link: ", 0), 0u);

  // A stored session the server no longer accepts.
  Login("dan@example.test");
  // Overwriting the stored token with a value the server rejects makes both whoami and repos exit
  // with status 2, the same status as being signed out.
  std::ofstream(home_ + "/.config/kiv/auth_token") << "expired";
  EXPECT_EQ(Kiv({"whoami"}).status, 2);
  EXPECT_EQ(Kiv({"repos"}).status, 2);
}

TEST_F(AuthTest, ReposListsInServerOrderAndIgnoresExtraArguments) {
  Login("eve@example.test");
  RunResult none = Kiv({"repos"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "INFO: No repos yet.\n");
  // With an empty list, the JSON event carries no repos array at all, only type and protocol.
  EXPECT_EQ(Kiv({"--json", "repos"}).out, "{\"type\":\"repos\",\"protocol\":1}\n");

  std::string folder = Folder("photos");
  ASSERT_EQ(Kiv({"init", folder, "--repo", "photos", "--name", "My <Photos>"}).status, 0);
  RunResult listed = Kiv({"--json", "repos", "extra", "args"});
  EXPECT_EQ(listed.status, 0);
  auto repos = EventsOfType(listed.out, "repos").at(0)["repos"];
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["slug"], "photos");
  EXPECT_EQ(repos[0]["name"], "My <Photos>");
  EXPECT_NE(listed.out.find("My \\u003cPhotos\\u003e"), std::string::npos);
  // Text output shows one indented line per repo, in the form name (slug) [public].
  EXPECT_EQ(Kiv({"repos"}).out, "  My <Photos> (photos) [public]\n");

  RunResult unreachable = Kiv({"repos"}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}});
  EXPECT_EQ(unreachable.status, 1);  // repos reports every failure but 401 as status 1
}

class VerifyFlowTest : public E2ETest {
 protected:
  // DevLogin must be cleared before the base SetUp runs. Otherwise the server would hand the token
  // back directly instead of writing a magic link to its outbox.
  void SetUp() override {
    serverOptions_.DevLogin = false;
    E2ETest::SetUp();
  }
  // Takes the last "token=" occurrence in the server outbox, so the newest link wins. It then
  // skips the 6 characters of "token=" and cuts the value at the first whitespace or '&'.
  std::string lastMagicToken() {
    std::string log = ReadFileOrEmpty(server_->DataDir() + "/outbox.log");
    size_t at = log.rfind("token=");
    EXPECT_NE(at, std::string::npos) << log;
    std::string token = log.substr(at + 6);
    return token.substr(0, token.find_first_of(" \t\r\n&"));
  }
};

TEST_F(VerifyFlowTest, EmailThenVerifyWithPastedLink) {
  // Without dev login the flow stops at awaitingVerification and reports the email, with no token
  // and no signedIn event.
  RunResult sent = Kiv({"--json", "login", "--email", "fay@example.test"}, {.stdinText = "x\n"});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out,
            "{\"type\":\"info\",\"protocol\":1,\"message\":\"Check your email for a magic link\"}\n"
            "{\"type\":\"auth\",\"protocol\":1,\"authState\":\"awaitingVerification\","
            "\"email\":\"fay@example.test\"}\n");

  // A link without a token parameter is sent whole, and fails.
  RunResult wrong = Kiv({"login", "--verify", "https://x.test/verify?t=1"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err.rfind("ERROR: Verification failed: ", 0), 0u);

  // The token sits between unrelated query parameters, so only the value of the token parameter
  // must be extracted from the pasted link.
  std::string link = "https://x.test/verify?utm=a&token=" + lastMagicToken() + "&x=y";
  RunResult ok = Kiv({"--json", "login", "--verify", link});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(EventsOfType(ok.out, "auth").at(0)["authState"], "signedIn");
  EXPECT_EQ(Kiv({"whoami"}).status, 0);
  // Magic tokens are single-use.
  EXPECT_EQ(Kiv({"login", "--verify", link}).status, 1);
}

}  // namespace
}  // namespace kiv::e2e
