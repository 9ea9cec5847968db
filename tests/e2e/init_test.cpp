// kiv init against a real kiv-server.
#include <csignal>
#include <filesystem>
#include <map>

#include "fixture.h"
#include "server_files.h"

namespace kiv::e2e {
namespace {

class InitTest : public E2ETest {
 protected:
  // The token kiv login stored under the test's HOME, or an empty string before any login.
  std::string token() { return ReadFileOrEmpty(home_ + "/.config/kiv/auth_token"); }
};

// Repo "shared" starts empty; four files then reach it directly under a's repo ID, so a second
// folder with overlapping files meets them only when it is initialised.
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
  // With a single repo on the account, init needs no --repo.
  RunResult json = Kiv({"--json", "init", b});
  ASSERT_EQ(json.status, 0) << json.out;
  // Two indexed: same.txt and dir/same.md match the server's content, while differs.txt differs
  // and local-only.txt and server-only.txt exist on one side only.
  EXPECT_EQ(EventsOfType(json.out, "complete").at(0)["indexed"], 2);
  auto index = ParseJSON(ReadFileOrEmpty(b + "/.kiv/index"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), 2u);
  EXPECT_TRUE(index->contains("same.txt"));
  EXPECT_TRUE(index->contains("dir/same.md"));
  // An indexed entry records the server's fileId, not only the hash.
  EXPECT_FALSE((*index)["same.txt"]["fileId"].get<std::string>().empty());
  EXPECT_EQ(RepoIDOf(b), RepoIDOf(a));

  std::string c = Folder("c");
  // No folder argument: init binds the working directory, here the empty folder c, so 0 files are
  // indexed.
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

  // With two repos and no --repo, JSON mode errors instead of showing the menu.
  RunResult json = Kiv({"--json", "init", Folder("j")});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(EventsOfType(json.out, "error").at(0)["error"],
            "Could not select a repo: multiple repos exist; pass --repo <slug>");

  // Each answer is invalid for a two-entry menu: out of range (0, 3), blank, not a number,
  // trailing text, or no input at all. Folder("bad") is reused, so the Exists check also shows
  // that no earlier attempt left .kiv behind.
  for (std::string answer : {"0\n", "\n", "abc\n", "3\n", "1x\n", ""}) {
    std::string f = Folder("bad");
    RunResult r = Kiv({"init", f}, {.stdinText = answer});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.err, "ERROR: Could not select a repo: invalid selection\n") << answer;
    EXPECT_FALSE(Exists(f + "/.kiv")) << answer;
  }
  std::string pick = Folder("pick");
  // Surrounding spaces are tolerated: " 2 " picks the second entry, and the config records slug
  // "two".
  RunResult picked = Kiv({"init", pick}, {.stdinText = " 2 \n"});
  EXPECT_EQ(picked.status, 0) << picked.err;
  // Each entry shows the name, then the slug in parentheses; "one" was created without --name, so
  // both read "one".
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
  // A made-up index entry, so the later --force re-link can be seen to empty the index.
  WriteFile(f + "/.kiv/index", R"({"x":{"sha256":"a","fileId":"b"}})");

  RunResult same = Kiv({"init", f});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "INFO: This folder is already linked to 'First' (first). Nothing to do.\n");
  RunResult sameJSON = Kiv({"--json", "init", f, "--repo", "first"});
  EXPECT_EQ(EventsOfType(sameJSON.out, "info").at(0)["message"], "already linked to First");

  // A different repo without --force is refused with a machine-readable code instead of rebinding.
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
  // Not signed in ends with status 2 before the folder is touched.
  EXPECT_EQ(Kiv({"init", f}).status, 2);  // not signed in
  Login("ann@example.test");
  RunResult missing = Kiv({"init", f + "/nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ERROR: Folder not found: " + f + "/nope\n");

  RunResult unreachable =
      Kiv({"init", f, "--repo", "x"}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}});
  // An unreachable server ends with status 3, distinct from the 1 of a missing folder.
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.err.rfind("ERROR: Could not select a repo: ", 0), 0u);

  // The silent listener holds the repo lookup open until SIGINT arrives after 500 ms, which must
  // give status 4, no error event and no .kiv directory.
  SilentServer silent;
  RunResult interrupted =
      Kiv({"--json", "init", f, "--repo", "x"},
          {.env = {{"KIV_SERVER", silent.BaseURL()}}, .signal = SIGINT, .signalAfterMs = 500});
  EXPECT_EQ(interrupted.status, 4);
  EXPECT_TRUE(EventsOfType(interrupted.out, "error").empty());
  EXPECT_FALSE(Exists(f + "/.kiv"));
}

// A bound folder whose files the server holds too, for damaging its .kiv and finding the way
// back: the message names it, and after it a plain sync changes no file.
class RepairTest : public E2ETest {
 protected:
  using Snapshot = std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>;

  void SetUp() override {
    E2ETest::SetUp();
    // Without this return, a failed base set-up would go on to use a server_ that may not exist.
    if (HasFatalFailure()) return;
    Login("ann@example.test");
    f_ = Folder("f");
    WriteFile(f_ + "/a.txt", "a");
    WriteFile(f_ + "/dir/b.md", "# b");
    ASSERT_EQ(Kiv({"init", f_, "--repo", "r"}).status, 0);
    // After the sync, both sides hold a.txt and dir/b.md with equal content, which the later "2
    // files indexed" messages rely on.
    ASSERT_EQ(Kiv({"sync", f_}).status, 0);
    before_ = snapshot();
  }
  // Every file outside .kiv with its content and modification time.
  Snapshot snapshot() {
    Snapshot m;
    for (auto& e : std::filesystem::recursive_directory_iterator(f_)) {
      std::string rel = std::filesystem::relative(e.path(), f_).string();
      if (rel.starts_with(".kiv") || !e.is_regular_file()) continue;
      // Modification times are kept, so rewriting a file with the same content still makes the
      // snapshots differ.
      m[rel] = {ReadFileOrEmpty(e.path()), e.last_write_time()};
    }
    return m;
  }
  // Each command that needs the damaged file stops with `message`, status 1, touching nothing.
  void expectRefused(const std::vector<std::vector<std::string>>& commands,
                     const std::string& message) {
    for (const auto& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      // Run from inside the folder with no path, so kiv must find the damaged .kiv from the
      // working directory.
      RunResult r = Kiv(args, {.cwd = f_});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
      // The refusal must come from the local check, not from a failed server call.
      EXPECT_EQ(r.err.find("API error"), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(), before_);
    }
    // discard reaches the server only for a changed file, and must not truncate it first.
    WriteFile(f_ + "/a.txt", "edited");
    RunResult discard = Kiv({"discard", "a.txt"}, {.cwd = f_});
    EXPECT_EQ(discard.status, 1);
    EXPECT_NE(discard.err.find(message), std::string::npos) << discard.err;
    EXPECT_EQ(ReadFileOrEmpty(f_ + "/a.txt"), "edited");
    WriteFile(f_ + "/a.txt", "a");
    // Writing a.txt back changed its modification time, so the baseline is taken again.
    before_ = snapshot();
  }
  // The way back worked: a plain sync succeeds, transfers nothing and changes no file.
  void expectSyncChangesNoFile() {
    RunResult r = Kiv({"--json", "sync", f_});
    EXPECT_EQ(r.status, 0) << r.out;
    // None of these event types may appear: the repaired folder must be fully reconciled already.
    for (std::string type : {"push", "pull", "delete", "conflict"}) {
      EXPECT_TRUE(EventsOfType(r.out, type).empty()) << r.out;
    }
    EXPECT_EQ(snapshot(), before_);
    RunResult st = Kiv({"status", "--remote", f_});
    EXPECT_EQ(st.out, "OK: Everything up to date\n") << st.err;
  }
  std::string f_;
  Snapshot before_;
};

TEST_F(RepairTest, DamagedConfigNamesTheWayBackAndReLinkRepairsIt) {
  const std::string damaged = "The folder's binding (.kiv/config) is damaged: ";
  const std::string wayBack = ". Re-link it with 'kiv init --force --repo SLUG'.";
  // Three damaged configs: empty, truncated JSON, and well-formed JSON lacking the rest of the
  // binding.
  for (std::string config : {"", R"({"version": 1, "serverUrl": "htt)", "{\"version\": 1}"}) {
    SCOPED_TRACE(config);
    WriteFile(f_ + "/.kiv/config", config);
    expectRefused({{"status", "--remote"},
                   {"push"},
                   {"pull"},
                   {"sync"},
                   {"init"},
                   {"init", "--force"},
                   {"init", "--repo", "r"}},
                  damaged);
    RunResult json = Kiv({"--json", "sync", f_});
    std::string error = EventsOfType(json.out, "error").at(0)["error"];
    EXPECT_EQ(error.rfind(damaged, 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(wayBack)) << error;
    // Unlike the damaged-index case, plain status still succeeds because it reads no binding.
    EXPECT_EQ(Kiv({"status", f_}).status, 0);  // the local view needs no binding

    RunResult relinked = Kiv({"init", "--force", "--repo", "r", f_});
    EXPECT_EQ(relinked.status, 0) << relinked.err;
    // Two files are indexed because both are still identical on the server after SetUp's sync.
    EXPECT_EQ(relinked.out,
              "OK: Re-linked to 'r' (r); 2 files indexed. Run 'kiv sync' to reconcile.\n");
    expectSyncChangesNoFile();
    // The re-link and sync may touch the files, so the next damaged config is compared with a
    // fresh baseline.
    before_ = snapshot();
  }
}

TEST_F(RepairTest, DamagedIndexNamesTheWayBackAndInitForceRebuildsIt) {
  const std::string wayBack =
      ". The index is damaged; re-link the folder with 'kiv init --force --repo r' (files "
      "identical on both sides are recorded again)\n";
  struct Case {
    std::string index;
    std::vector<std::string> relink;
  } cases[] = {
      {"", {"init", "--force", "--repo", "r"}},
      {R"({"a.txt": {"sha256": "ab)", {"init", "--force"}},
      {"[]", {"--json", "init", "--force", "--repo", "r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    WriteFile(f_ + "/.kiv/index", c.index);
    expectRefused({{"status"}, {"push"}, {"pull"}, {"sync"}, {"init"}},
                  "ERROR: Failed to load index: parsing index: ");
    // Plain status also fails here, and its message ends with the repair advice.
    RunResult st = Kiv({"status", f_});
    EXPECT_TRUE(st.err.ends_with(wayBack)) << st.err;

    std::vector<std::string> args = c.relink;
    // The folder goes last, after any flags.
    args.push_back(f_);
    RunResult rebuilt = Kiv(args);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    // The JSON variant reports the count through the complete event instead of the text line.
    if (args[0] == "--json") {
      EXPECT_EQ(EventsOfType(rebuilt.out, "complete").at(0)["indexed"], 2) << rebuilt.out;
    } else {
      EXPECT_EQ(rebuilt.out,
                "OK: Rebuilt the index of 'r' (r); 2 files indexed. Run 'kiv sync' to "
                "reconcile.\n");
    }
    auto index = ParseJSON(ReadFileOrEmpty(f_ + "/.kiv/index"));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->size(), 2u);
    expectSyncChangesNoFile();
    before_ = snapshot();
  }
}

}  // namespace
}  // namespace kiv::e2e
