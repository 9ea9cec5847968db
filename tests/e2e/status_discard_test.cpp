// kiv status and kiv discard against a real kiv-server.
#include <csignal>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "server_files.h"

namespace kiv::e2e {
namespace {

// Each test starts logged in with a folder bound to repo "r"; scratch_ is a separate folder
// through which files reach the server without the command under test.
class FolderTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    Login("ann@example.test");
    folder_ = Folder("f");
    ASSERT_EQ(Kiv({"init", folder_, "--repo", "r"}).status, 0);
    scratch_ = Folder("scratch");
  }
  // Uses the token kiv login saved under home_ and the repo id from the folder's config, so the
  // upload lands in the same repo the folder syncs.
  void serverHas(const std::string& path, const std::string& content) {
    PushContent(server_->BaseURL(), ReadFileOrEmpty(home_ + "/.config/kiv/auth_token"),
                RepoIDOf(folder_), scratch_, path, content);
  }
  void serverDeletes(const std::string& path) {
    api::Client c =
        api::NewClient(server_->BaseURL(), ReadFileOrEmpty(home_ + "/.config/kiv/auth_token"));
    c.WithRepo(RepoIDOf(folder_));
    Context ctx;
    auto n = c.CommitDeletions(ctx, {path});
    // Fails the test unless exactly one deletion was committed.
    ASSERT_TRUE(n.has_value() && *n == 1);
  }
  // Binds the folder again so that its index holds what both sides have now.
  void reseedIndex() {
    // The whole .kiv directory goes, config and index together, so init runs as on a folder never
    // bound.
    std::filesystem::remove_all(folder_ + "/.kiv");
    ASSERT_EQ(Kiv({"init", folder_, "--repo", "r"}).status, 0);
  }
  std::string folder_, scratch_;
};

TEST_F(FolderTest, StatusLocalChangesBothModes) {
  RunResult clean = Kiv({"status", folder_});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "OK: Everything up to date\n");
  // In JSON mode a clean folder reports changes as null rather than an empty list.
  EXPECT_EQ(Kiv({"--json", "status"}, {.cwd = folder_}).out,
            "{\"type\":\"status\",\"protocol\":1,\"changes\":null}\n");

  WriteFile(folder_ + "/keep.txt", "k");
  WriteFile(folder_ + "/mod.txt", "v1");
  WriteFile(folder_ + "/gone.txt", "g");
  serverHas("keep.txt", "k");
  serverHas("mod.txt", "v1");
  serverHas("gone.txt", "g");
  // Reseeding after the three files exist on both sides makes the edits below the only differences
  // from the index.
  reseedIndex();
  WriteFile(folder_ + "/mod.txt", "v2");
  std::filesystem::remove(folder_ + "/gone.txt");
  WriteFile(folder_ + "/new.log", "n");
  WriteFile(folder_ + "/.hidden", "h");
  RunResult changed = Kiv({"status", folder_});
  EXPECT_EQ(changed.status, 0);
  // The expected output has no line for .hidden, and the lines come in path order: gone.txt
  // deleted, mod.txt modified, new.log added.
  EXPECT_EQ(changed.out,
            "  \x1b[31mD\x1b[0m gone.txt\n  \x1b[33mM\x1b[0m mod.txt\n"
            "  \x1b[32mA\x1b[0m new.log\n");

  WriteFile(folder_ + "/_kiv.yml", "ignore: ['*.log']\n");
  EXPECT_EQ(Kiv({"status", folder_}).out.find("new.log"), std::string::npos);
  // A single string where a list is expected counts as malformed, so no pattern applies and
  // new.log is listed again.
  WriteFile(folder_ + "/_kiv.yml", "ignore: '*.log'\n");  // malformed: patterns disabled
  EXPECT_NE(Kiv({"status", folder_}).out.find("new.log"), std::string::npos);
}

// Each bad folder argument exits 1 with its own message; two positional arguments are refused
// before anything reaches stdout, and only the first stderr line is compared.
TEST_F(FolderTest, StatusFolderErrors) {
  std::string plain = Folder("plain");
  WriteFile(plain + "/file.txt", "x");
  struct Case {
    std::string arg, err;
  } cases[] = {
      {plain, "ERROR: Not a kiv repository. Run 'kiv init' first.\n"},
      {plain + "/file.txt", "ERROR: Not a directory: " + plain + "/file.txt\n"},
      {plain + "/none", "ERROR: Folder not found: " + plain + "/none\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Kiv({"status", c.arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  RunResult two = Kiv({"--json", "status", "a", "b"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err.substr(0, two.err.find('\n')), "Error: accepts at most 1 arg(s), received 2");
}

TEST_F(FolderTest, StatusRemote) {
  WriteFile(folder_ + "/both.txt", "v1");
  serverHas("both.txt", "v1");
  serverHas("deleted-on-server.txt", "d");
  WriteFile(folder_ + "/deleted-on-server.txt", "d");
  reseedIndex();
  // The deletion and the server edits come after reseeding, so the index still records both files
  // as settled.
  serverDeletes("deleted-on-server.txt");
  serverHas("both.txt", "server-v2");
  serverHas("new-remote.md", "n");
  WriteFile(folder_ + "/both.txt", "local-v2");

  // Trace: both.txt changed on both sides gives C and one conflict, deleted-on-server.txt
  // unchanged locally gives RD and toDelete 1, new-remote.md gives P and toPull 1; only both.txt
  // is a local change.
  RunResult r = Kiv({"--json", "status", "--remote", folder_});
  EXPECT_EQ(r.status, 0);
  auto st = EventsOfType(r.out, "status").at(0);
  EXPECT_EQ(st["changes"].size(), 1u);
  EXPECT_EQ(st["remote"]["toPull"], 1);
  EXPECT_EQ(st["remote"]["conflicts"], 1);
  EXPECT_EQ(st["remote"]["toDelete"], 1);
  EXPECT_EQ(st["remote"]["changes"][0]["path"], "both.txt");
  EXPECT_EQ(st["remote"]["changes"][0]["change"], "C");
  EXPECT_EQ(st["remote"]["changes"][1]["change"], "RD");
  EXPECT_EQ(st["remote"]["changes"][2]["change"], "P");

  RunResult human = Kiv({"status", "--remote", folder_});
  EXPECT_EQ(human.out,
            "  \x1b[33mM\x1b[0m both.txt\n\nRemote:\n  \x1b[33m⚡\x1b[0m both.txt (conflict)\n"
            "  \x1b[31m×\x1b[0m deleted-on-server.txt\n  \x1b[34m↓\x1b[0m new-remote.md\n");
}

// When the remote check cannot finish, status still exits 0: a warn event comes first, then the
// local status with remote null.
TEST_F(FolderTest, StatusRemoteSkippedStillReportsLocal) {
  struct Case {
    std::string name;
    RunOptions opts;
    std::string warning;
  };
  SilentServer silent;
  std::vector<Case> cases{
      {"unreachable",
       {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}},
       "Remote check skipped: network error"},
      {"interrupted",
       {.env = {{"KIV_SERVER", silent.BaseURL()}}, .signal = SIGINT, .signalAfterMs = 500},
       "Remote check skipped: context canceled"},
  };
  for (const auto& c : cases) {
    RunResult r = Kiv({"--json", "status", "--remote", folder_}, c.opts);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out,
              "{\"type\":\"warn\",\"protocol\":1,\"message\":\"" + c.warning +
                  "\"}\n{\"type\":\"status\",\"protocol\":1,\"changes\":null,\"remote\":null}\n")
        << c.name;
  }
  // An invalid token still gives output naming the failed authentication; with the token file gone
  // the check is skipped as not logged in.
  std::ofstream(home_ + "/.config/kiv/auth_token") << "expired";
  EXPECT_NE(Kiv({"status", "--remote", folder_}).out.find("not authenticated"), std::string::npos);
  std::filesystem::remove(home_ + "/.config/kiv/auth_token");
  RunResult noToken = Kiv({"status", "--remote", folder_});
  EXPECT_EQ(noToken.status, 0);
  EXPECT_EQ(noToken.out, "WARN: Remote check skipped: not logged in\nOK: Everything up to date\n");
}

TEST_F(FolderTest, DiscardEachKindOfChange) {
  WriteFile(folder_ + "/mod.txt", "orig");
  WriteFile(folder_ + "/deep/dir/del.txt", "deep");
  WriteFile(folder_ + "/same.txt", "same");
  serverHas("mod.txt", "orig");
  serverHas("deep/dir/del.txt", "deep");
  serverHas("same.txt", "same");
  reseedIndex();
  WriteFile(folder_ + "/mod.txt", "local edit");
  // The whole deep directory is removed, so restoring del.txt also has to recreate both parent
  // directories.
  std::filesystem::remove_all(folder_ + "/deep");
  WriteFile(folder_ + "/added.txt", "a");

  struct Case {
    std::string path;
    int status;
    std::string out, err;
  } cases[] = {
      {"added.txt", 0, "OK: Removed added.txt (was added)\n", ""},
      {"mod.txt", 0, "OK: Discarded changes to mod.txt\n", ""},
      {"deep\\dir\\del.txt", 0, "OK: Discarded changes to deep/dir/del.txt\n", ""},
      {"same.txt", 1, "", "ERROR: No changes to discard for same.txt\n"},
      {"./mod.txt", 1, "", "ERROR: No changes to discard for ./mod.txt\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Kiv({"discard", c.path}, {.cwd = folder_});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.out, c.out) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
  EXPECT_FALSE(Exists(folder_ + "/added.txt"));
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/mod.txt"), "orig");
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/deep/dir/del.txt"), "deep");
  EXPECT_EQ(Kiv({"status", folder_}).out, "OK: Everything up to date\n");
  // Run from the deep subfolder, discard reports no repository, although folder_ above it is
  // bound.
  RunResult sub = Kiv({"discard", "x"}, {.cwd = folder_ + "/deep"});
  EXPECT_EQ(sub.err, "ERROR: Not a kiv repository. Run 'kiv init' first.\n");
}

TEST_F(FolderTest, DiscardRefusesUnsafeIndexPaths) {
  std::string outside = Folder("outside");
  std::filesystem::create_symlink(outside, folder_ + "/link");
  // The index is written by hand with one entry climbing out through ".." and one through a
  // symlink to a folder outside.
  WriteFile(folder_ + "/.kiv/index", R"({"../escape.txt":{"sha256":"a","fileId":"f1"},)"
                                     R"("link/x.txt":{"sha256":"b","fileId":"f2"}})");
  for (std::string path : {"../escape.txt", "link/x.txt"}) {
    RunResult r = Kiv({"discard", path}, {.cwd = folder_});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, "ERROR: Cannot discard " + path + ": unsafe path\n");
  }
  // Neither entry may produce a file: not where "../escape.txt" would resolve, nor inside the
  // linked folder.
  EXPECT_FALSE(Exists(tmp_->path() + "/escape.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// A failed or interrupted download leaves the local file as it was: it is replaced only by the
// complete, verified version.
TEST_F(FolderTest, DiscardDownloadFailuresLeaveTheFileAsItWas) {
  WriteFile(folder_ + "/mod.txt", "orig");
  serverHas("mod.txt", "orig");
  reseedIndex();
  WriteFile(folder_ + "/mod.txt", "edit");
  RunResult unreachable =
      Kiv({"discard", "mod.txt"}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}, .cwd = folder_});
  // A download that cannot connect exits 3, and SIGTERM during one exits 4; in both cases mod.txt
  // keeps the local edit.
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.err.rfind("ERROR: Failed to download mod.txt: ", 0), 0u);
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/mod.txt"), "edit");

  SilentServer silent;
  RunResult interrupted = Kiv({"discard", "mod.txt"}, {.env = {{"KIV_SERVER", silent.BaseURL()}},
                                                       .cwd = folder_,
                                                       .signal = SIGTERM,
                                                       .signalAfterMs = 500});
  EXPECT_EQ(interrupted.status, 4);
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/mod.txt"), "edit");
  // With the real server the same discard then succeeds, so the failed attempts left the index
  // able to restore orig.
  EXPECT_EQ(Kiv({"discard", "mod.txt"}, {.cwd = folder_}).status, 0);
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/mod.txt"), "orig");
}

// Values as scripts write them: "--flag=" is an empty value, "--" ends the options.
TEST_F(FolderTest, EmptyValuesAndDashesReachTheCommand) {
  WriteFile(folder_ + "/-notes.txt", "orig");
  serverHas("-notes.txt", "orig");
  reseedIndex();
  WriteFile(folder_ + "/-notes.txt", "edit");
  // remote.txt reaches the server after reseeding, so it exists only remotely and counts as one
  // file to pull.
  serverHas("remote.txt", "r");

  // An empty --only is no path: the dry run stays a dry run and downloads nothing.
  RunResult dry = Kiv({"sync", "--only=", "--dry-run", folder_});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_FALSE(Exists(folder_ + "/remote.txt"));
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/-notes.txt"), "edit");

  // An empty --server counts as not given: KIV_SERVER (the test's server) is used.
  RunResult remote = Kiv({"--server=", "--json", "status", "--remote", folder_});
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_NE(remote.out.find(R"("remote":{"toPull":1,)"), std::string::npos) << remote.out;

  // After "--" the leading dash is part of the file name, not an option.
  RunResult discarded = Kiv({"discard", "--", "-notes.txt"}, {.cwd = folder_});
  EXPECT_EQ(discarded.status, 0) << discarded.err;
  EXPECT_EQ(discarded.out, "OK: Discarded changes to -notes.txt\n");
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/-notes.txt"), "orig");

  // An empty --name is an empty name, not the folder argument.
  std::string named = Folder("named");
  // scratch_ is the working directory, so the checks show that init bound named and left the
  // working directory untouched.
  RunResult init = Kiv({"init", "--repo", "other", "--name=", named}, {.cwd = scratch_});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(Exists(named + "/.kiv/config"));
  EXPECT_FALSE(Exists(scratch_ + "/.kiv"));
}

}  // namespace
}  // namespace kiv::e2e
