// kiv init against a real kiv-server.
#include <csignal>

#include "fixture.h"
#include "server_files.h"

namespace kiv::e2e {
namespace {

class InitTest : public E2ETest {
 protected:
  std::string token() { return ReadFileOrEmpty(home_ + "/.config/kiv/auth_token"); }
};

TEST_F(InitTest, CreatesRepoAndSeedsIndexWithIdenticalFilesOnly) {
  Login("ann@example.test");
  std::string a = Folder("a");
  RunResult created = Kiv({"--json", "init", a, "--repo", "shared"});
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_EQ(EventsOfType(created.out, "complete").at(0)["message"], "Initialized .kiv repository");
  EXPECT_EQ(ReadFileOrEmpty(a + "/.kiv/index"), "{}");

  std::string scratch = Folder("scratch");
  PushContent(server_->BaseURL(), token(), RepoIDOf(a), scratch, "same.txt", "same\n");
  PushContent(server_->BaseURL(), token(), RepoIDOf(a), scratch, "dir/same.md", "# same\n");
  PushContent(server_->BaseURL(), token(), RepoIDOf(a), scratch, "differs.txt", "server\n");
  PushContent(server_->BaseURL(), token(), RepoIDOf(a), scratch, "server-only.txt", "s\n");

  // A second folder with one repo on the server: bound without a question.
  std::string b = Folder("b");
  WriteFile(b + "/same.txt", "same\n");
  WriteFile(b + "/dir/same.md", "# same\n");
  WriteFile(b + "/differs.txt", "local\n");
  WriteFile(b + "/local-only.txt", "l\n");
  RunResult json = Kiv({"--json", "init", b});
  ASSERT_EQ(json.status, 0) << json.out;
  EXPECT_EQ(EventsOfType(json.out, "complete").at(0)["indexed"], 2);
  auto index = ParseJSON(ReadFileOrEmpty(b + "/.kiv/index"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), 2u);
  EXPECT_TRUE(index->contains("same.txt"));
  EXPECT_TRUE(index->contains("dir/same.md"));
  EXPECT_FALSE((*index)["same.txt"]["fileId"].get<std::string>().empty());
  EXPECT_EQ(RepoIDOf(b), RepoIDOf(a));

  std::string c = Folder("c");
  RunResult human = Kiv({"init"}, {.cwd = c});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out,
            "... Initializing repository...\n"
            "OK: Initialized .kiv repository bound to 'shared' (0 files indexed)\n"
            "INFO: Run 'kiv sync' to synchronize with the server.\n");
}

TEST_F(InitTest, SeveralReposMenuAndJsonRefusal) {
  Login("ann@example.test");
  ASSERT_EQ(Kiv({"init", Folder("one"), "--repo", "one"}).status, 0);
  ASSERT_EQ(Kiv({"init", Folder("two"), "--repo", "two", "--name", "Two"}).status, 0);

  RunResult json = Kiv({"--json", "init", Folder("j")});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(EventsOfType(json.out, "error").at(0)["error"],
            "Could not select a repo: multiple repos exist; pass --repo <slug>");

  for (std::string answer : {"0\n", "\n", "abc\n", "3\n", "1x\n", ""}) {
    std::string f = Folder("bad");
    RunResult r = Kiv({"init", f}, {.stdinText = answer});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.err, "ERROR: Could not select a repo: invalid selection\n") << answer;
    EXPECT_FALSE(Exists(f + "/.kiv")) << answer;
  }
  std::string pick = Folder("pick");
  RunResult picked = Kiv({"init", pick}, {.stdinText = " 2 \n"});
  EXPECT_EQ(picked.status, 0) << picked.err;
  EXPECT_NE(picked.out.find("Select a repo to bind this folder to:\n  1) one (one) ["),
            std::string::npos)
      << picked.out;
  EXPECT_NE(picked.out.find("  2) Two (two) ["), std::string::npos);
  EXPECT_NE(ReadFileOrEmpty(pick + "/.kiv/config").find("\"slug\": \"two\""), std::string::npos);
}

TEST_F(InitTest, AlreadyBoundFolder) {
  Login("ann@example.test");
  std::string f = Folder("f");
  ASSERT_EQ(Kiv({"init", f, "--repo", "first", "--name", "First"}).status, 0);
  ASSERT_EQ(Kiv({"init", Folder("g"), "--repo", "second"}).status, 0);
  WriteFile(f + "/.kiv/index", R"({"x":{"sha256":"a","fileId":"b"}})");

  RunResult same = Kiv({"init", f});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "INFO: This folder is already linked to 'First' (first). Nothing to do.\n");
  RunResult sameJSON = Kiv({"--json", "init", f, "--repo", "first"});
  EXPECT_EQ(EventsOfType(sameJSON.out, "info").at(0)["message"], "already linked to First");

  RunResult refused = Kiv({"--json", "init", f, "--repo", "second"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(EventsOfType(refused.out, "error").at(0)["code"], "already_linked");

  RunResult relinked = Kiv({"init", f, "--repo", "second", "--force"});
  EXPECT_EQ(relinked.status, 0) << relinked.err;
  EXPECT_EQ(
      relinked.out,
      "OK: Re-linked to 'second' (second); local index wiped. Run 'kiv sync' to reconcile.\n");
  EXPECT_EQ(ReadFileOrEmpty(f + "/.kiv/index"), "{}");
  EXPECT_NE(ReadFileOrEmpty(f + "/.kiv/config").find("\"slug\": \"second\""), std::string::npos);
}

TEST_F(InitTest, FailuresLeaveTheFolderUnbound) {
  std::string f = Folder("f");
  EXPECT_EQ(Kiv({"init", f}).status, 2);  // not signed in
  Login("ann@example.test");
  RunResult missing = Kiv({"init", f + "/nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ERROR: Folder not found: " + f + "/nope\n");

  RunResult unreachable =
      Kiv({"init", f, "--repo", "x"}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.err.rfind("ERROR: Could not select a repo: ", 0), 0u);

  SilentServer silent;
  RunResult interrupted =
      Kiv({"--json", "init", f, "--repo", "x"},
          {.env = {{"KIV_SERVER", silent.BaseURL()}}, .signal = SIGINT, .signalAfterMs = 500});
  EXPECT_EQ(interrupted.status, 4);
  EXPECT_TRUE(EventsOfType(interrupted.out, "error").empty());
  EXPECT_FALSE(Exists(f + "/.kiv"));
}

}  // namespace
}  // namespace kiv::e2e
