// Sign-in and accounts against a real kiv-server process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "server/api_test_helpers.h"
#include "server/rules.h"
#include "support/files.h"

namespace kiv::server::testing {
namespace {

httplib::Result requestMagicLink(httplib::Client& c, const std::string& body) {
  return c.Post("/api/auth/magic-link", body, "application/json");
}

TEST(ServerAuthTest, DevLoginHandsOutTheTokenDirectly) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  httplib::Client c(h->BaseURL());
  auto link = requestMagicLink(c, R"({"email":"Ann@Example.org"})");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 200);
  Json body = BodyJSON(link);
  EXPECT_EQ(body["ok"], true);
  std::string magic = body["token"];
  ASSERT_FALSE(magic.empty());

  auto verified = c.Get("/api/auth/verify?token=" + magic);
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->status, 200) << verified->body;
  Json session = BodyJSON(verified);
  std::string token = session["token"];
  EXPECT_TRUE(IsSHA256Hex(token)) << "64 lowercase hex digits: " << token;
  EXPECT_EQ(session["user"]["email"], "ann@example.org");
  EXPECT_TRUE(session["user"]["username"].is_null());
  EXPECT_EQ(session["user"]["links"], Json::array());

  // The magic token is single-use.
  auto reused = c.Get("/api/auth/verify?token=" + magic);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 401);
  EXPECT_FALSE(ErrorText(reused).empty());

  c.set_bearer_token_auth(token);
  auto me = c.Get("/api/auth/me");
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(BodyJSON(me)["user"]["id"], session["user"]["id"]);

  // Signing in again finds the same account.
  auto again = h->SignIn("ann@example.org");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, token);
  httplib::Client c2(h->BaseURL());
  c2.set_bearer_token_auth(*again);
  EXPECT_EQ(BodyJSON(c2.Get("/api/auth/me"))["user"]["id"], session["user"]["id"]);
}

TEST(ServerAuthTest, MailedLinkGoesToTheOutbox) {
  auto h = StartServer({.DevLogin = false, .ExtraArgs = {"--public-url", "https://kiv.test/"}});
  ASSERT_TRUE(h);
  httplib::Client c(h->BaseURL());
  auto link = requestMagicLink(c, R"({"email":"bo@example.org"})");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 200);
  EXPECT_EQ(BodyJSON(link)["token"], "");

  auto outbox = ReadFile(h->DataDir() + "/outbox.log");
  ASSERT_TRUE(outbox) << outbox.error().Message();
  const std::string prefix = "to=bo@example.org link=kiv://verify?token=";
  size_t at = outbox->find(prefix);
  ASSERT_NE(at, std::string::npos) << *outbox;
  const std::string magic = outbox->substr(at + prefix.size(), 64);
  ASSERT_TRUE(IsSHA256Hex(magic)) << *outbox;
  EXPECT_NE(h->Output().find("kiv://verify?token=" + magic), std::string::npos);
  EXPECT_NE(outbox->find(" web=https://kiv.test/verify?token=" + magic), std::string::npos);
  auto page = c.Get("/verify?token=" + magic + "%3Cscript%3E");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("kiv login --verify " + magic + "&lt;script&gt;"), std::string::npos)
      << page->body;

  auto verified = c.Get("/api/auth/verify?token=" + magic);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->status, 200);
  EXPECT_EQ(BodyJSON(verified)["user"]["email"], "bo@example.org");
}

TEST(ServerAuthTest, ServesOverTLS) {
  kiv::testsupport::TempDir dir("kiv-tls");
  auto made = MakeTestCertificate(dir.path());
  ASSERT_TRUE(made) << "openssl is needed to make a test certificate";
  const auto& [cert, key] = *made;
  auto h = StartServer({.ExtraArgs = {"--tls-cert", cert, "--tls-key", key}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->BaseURL().rfind("https://127.0.0.1:", 0), 0u) << h->BaseURL();
  auto token = h->SignIn("tls@example.org");
  ASSERT_TRUE(token) << token.error().Message();
  httplib::Client c(h->BaseURL());
  c.enable_server_certificate_verification(false);
  c.set_bearer_token_auth(*token);
  auto me = c.Get("/api/auth/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(BodyJSON(me)["user"]["email"], "tls@example.org");
}

TEST(ServerAuthTest, RejectsBadRequestsAndMissingSessions) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  httplib::Client c(h->BaseURL());
  for (std::string body :
       {R"({"email":"no-at-sign"})", R"({"email":42})", R"({})", "not json", R"(["a@b.c"])"}) {
    auto res = requestMagicLink(c, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_FALSE(ErrorText(res).empty()) << body;
  }
  auto noToken = c.Get("/api/auth/verify");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 400);
  auto unknown = c.Get("/api/auth/verify?token=" + std::string(64, 'a'));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);

  for (std::string path : {"/api/auth/me", "/api/repos"}) {
    auto anonymous = c.Get(path);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401) << path;
    EXPECT_EQ(ErrorText(anonymous), "unauthorized") << path;
  }
  c.set_bearer_token_auth(std::string(64, 'f'));
  auto forged = c.Get("/api/auth/me");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);

  auto unknownRoute = c.Get("/api/nothing-here");
  ASSERT_TRUE(unknownRoute);
  EXPECT_EQ(unknownRoute->status, 404);
  EXPECT_EQ(ErrorText(unknownRoute), "not found");
}

TEST(ServerAuthTest, RegisterChecksTheUsernameRule) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  auto ann = SignedIn(*h, "ann@example.org");
  auto bo = SignedIn(*h, "bo@example.org");
  auto claim = [](httplib::Client& c, const std::string& name) {
    OrderedJson body;
    body["username"] = name;
    return c.Post("/api/auth/register", DumpJSON(body), "application/json");
  };
  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {"ab", 400},       {"abcdefghijklmnopq", 400},
      {"-ann", 400},     {"ann_", 400},
      {"a--n", 400},     {"a_-n", 400},
      {"Ann", 400},      {"an n", 400},
      {"ann", 200},      {"a-b_c", 200},
      {"ann-2024", 200},
  };
  for (const auto& c : cases) {
    auto res = claim(*ann, c.name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    if (c.status == 200) {
      EXPECT_EQ(BodyJSON(res)["user"]["username"], c.name);
    }
  }
  auto taken = claim(*bo, "ann-2024");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 409);
  EXPECT_FALSE(ErrorText(taken).empty());
  EXPECT_EQ(claim(*ann, "ann-2024")->status, 200) << "claiming one's own name again is fine";
  EXPECT_EQ(BodyJSON(ann->Get("/api/auth/me"))["user"]["username"], "ann-2024");

  httplib::Client anonymous(h->BaseURL());
  EXPECT_EQ(claim(anonymous, "nobody")->status, 401);
}

}  // namespace
}  // namespace kiv::server::testing
