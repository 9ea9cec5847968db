// The published pages of a repo against a real kiv-server process.
#include <gtest/gtest.h>

#include "server/api_test_helpers.h"

namespace kiv::server::testing {
namespace {

TEST(ServerPublishTest, ShowsPublicFilesAndHidesPrivateOnes) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  auto ann = SignedIn(*h, "ann@example.org");
  // The display name contains <, ', & and ", so the index check below can find each of them
  // escaped for HTML.
  Json repo = CreateRepo(*ann, R"({"displayName":"<Ann's> & \"Co\""})");
  std::string id = repo["id"], slug = repo["slug"];
  // Pushes "content of <path>" with the given visibility, plus a caption when one is given. The
  // ASSERTs inside the lambda only leave the lambda, so a failed push does not stop the test.
  auto put = [&](const std::string& path, const std::string& visibility,
                 const std::string& caption = "") {
    auto res = Push(*ann, id, path, "content of " + path, [&](OrderedJson& m) {
      m["visibility"] = visibility;
      if (!caption.empty()) m["caption"] = caption;
    });
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path;
  };
  put("photo.png", "public", "<b>sunset</b>");
  // A space and angle brackets in the path must come out percent-encoded in the link target and
  // HTML-escaped in the link text.
  put("notes/a <b>.txt", "public");
  put("_drafts/secret.txt", "private");
  put("plan.txt", "private");
  // An unlisted file is absent from the index but is still served by its direct URL in the table
  // below.
  put("~hidden/u.txt", "unlisted");
  put("~x/_y.txt", "public");  // a "_" component overrides what the client said

  httplib::Client anonymous(h->BaseURL());
  auto index = anonymous.Get("/r/" + slug + "/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = index->body;
  EXPECT_NE(html.find("&lt;Ann&#39;s&gt; &amp; &quot;Co&quot;"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"/r/" + slug + "/photo.png\""), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;b&gt;sunset&lt;/b&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"/r/" + slug + "/notes/a%20%3Cb%3E.txt\">notes/a &lt;b&gt;.txt"),
            std::string::npos)
      << html;
  // "<b>" could appear only if the caption or a path were written without escaping.
  for (std::string hidden : {"secret", "plan.txt", "u.txt", "_y.txt", "<b>"}) {
    EXPECT_EQ(html.find(hidden), std::string::npos) << hidden;
  }

  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"/r/" + slug + "/photo.png", 200, "image/png"},
      {"/r/" + slug + "/notes/a%20%3Cb%3E.txt", 200, "text/plain; charset=utf-8"},
      {"/r/" + slug + "/~hidden/u.txt", 200, "text/plain; charset=utf-8"},
      {"/r/" + slug + "/_drafts/secret.txt", 404, ""},
      {"/r/" + slug + "/plan.txt", 404, ""},
      {"/r/" + slug + "/~x/_y.txt", 404, ""},
      {"/r/" + slug + "/missing.png", 404, ""},
      {"/r/no-such-repo/", 404, ""},
      {"/r/no-such-repo/photo.png", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = anonymous.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
      // rfind from position 0 matches only at the start, so this checks that the body begins with
      // what put sent.
      EXPECT_EQ(res->body.rfind("content of ", 0), 0u) << c.path;
    } else {
      // Private, underscore-hidden, missing and unknown-repo answers all give the same "not
      // found", so none of them reveals which case it is.
      EXPECT_EQ(ErrorText(res), "not found") << c.path;
    }
  }
}

}  // namespace
}  // namespace kiv::server::testing
