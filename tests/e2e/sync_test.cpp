// push, pull and sync with two devices bound to one repo on a real kiv-server.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "fixture.h"
#include "server_files.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// Test fixture: each test starts signed in as one user with two folders, a_ and b_, both
// initialised on the repo slug "r". The sync() and complete() helpers drive the CLI and read its
// final event.
class TwoDevices : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // A fatal failure in the base setup would leave no login or server, so the steps below are
    // skipped rather than run on a broken fixture.
    if (HasFatalFailure()) return;
    Login("ann@example.test");
    a_ = Folder("a");
    b_ = Folder("b");
    OnSecondServer(b_);
    // Both folders name the same slug, so both devices end up bound to one repo and see each
    // other's pushes.
    ASSERT_EQ(Kiv({"init", a_, "--repo", "r"}).status, 0);
    ASSERT_EQ(Kiv({"init", b_, "--repo", "r"}).status, 0);
  }
  RunResult sync(const std::string& folder, std::vector<std::string> extra = {}) {
    // Always --json, so tests can pick events out of stdout with EventsOfType. Extra flags go
    // after the folder.
    std::vector<std::string> args{"--json", "sync", folder};
    args.insert(args.end(), extra.begin(), extra.end());
    return Kiv(args);
  }
  Json complete(const RunResult& r) {
    auto c = EventsOfType(r.out, "complete");
    // Exactly one "complete" event is expected. When there is none, an empty object is returned so
    // the caller's lookups fail as mismatches instead of indexing an empty vector.
    EXPECT_EQ(c.size(), 1u) << r.out;
    return c.empty() ? Json::object() : c[0];
  }
  // Both devices share a.txt and y.txt; then both edit a.txt, A deletes y.txt and B edits it.
  void makeConflicts() {
    WriteFile(a_ + "/x.txt", "base");
    WriteFile(a_ + "/y.txt", "base");
    ASSERT_EQ(sync(a_).status, 0);
    ASSERT_EQ(sync(b_).status, 0);
    // B pushes "theirs" first, so the server is ahead. A's edit of x.txt and deletion of y.txt
    // stay local, so A's next sync finds both_modified on x.txt and local_del_server_mod on y.txt.
    WriteFile(b_ + "/x.txt", "theirs");
    WriteFile(b_ + "/y.txt", "theirs");
    ASSERT_EQ(sync(b_).status, 0);
    WriteFile(a_ + "/x.txt", "mine");
    fs::remove(a_ + "/y.txt");
  }
  std::string a_, b_;
};

TEST_F(TwoDevices, ChangesOnEitherSideConverge) {
  WriteFile(a_ + "/a.txt", "one");
  WriteFile(a_ + "/docs/b.md", "# b");
  RunResult first = sync(a_);
  ASSERT_EQ(first.status, 0) << first.out;
  // Two new files give two push events and pushed = 2.
  EXPECT_EQ(complete(first)["pushed"], 2);
  EXPECT_EQ(EventsOfType(first.out, "push").size(), 2u);
  RunResult second = sync(b_);
  // B had nothing locally, so both files are pulled, listed in path order.
  EXPECT_EQ(complete(second)["pulledFiles"], Json({"a.txt", "docs/b.md"}));

  WriteFile(b_ + "/a.txt", "two");
  fs::remove(b_ + "/docs/b.md");
  // Several MiB, so that a download streams through more than one read of the store.
  std::string big(6 << 20, '\0');
  // A fixed seed keeps the 6 MiB payload the same on every run.
  std::mt19937 bytes(7);
  for (auto& c : big) c = static_cast<char>(bytes());
  WriteFile(b_ + "/c.bin", big);
  Json fromB = complete(sync(b_));
  // pushed counts the modified a.txt and the new c.bin. The removal of docs/b.md is reported
  // apart, under deletedServerFiles.
  EXPECT_EQ(fromB["pushed"], 2);
  EXPECT_EQ(fromB["deletedServerFiles"], Json({"docs/b.md"}));
  Json toA = complete(sync(a_));
  // A pulls the same two files and removes docs/b.md locally, since B deleted it on the server.
  EXPECT_EQ(toA["pulled"], 2);
  EXPECT_EQ(toA["deletedLocalFiles"], Json({"docs/b.md"}));

  EXPECT_EQ(FolderFiles(a_), FolderFiles(b_));
  for (const auto& f : {a_, b_}) {
    // Without --json the output is plain text. A converged folder only fetches the manifest and
    // reports that nothing is to do.
    EXPECT_EQ(Kiv({"sync", f}).out, "... Fetching server manifest...\nOK: Everything up to date\n");
  }
  EXPECT_EQ(Kiv({"status", "--remote", a_}).out, "OK: Everything up to date\n");
}

TEST_F(TwoDevices, ConflictsBlockAndChangeNothing) {
  makeConflicts();
  std::string indexBefore = ReadFileOrEmpty(a_ + "/.kiv/index");
  auto filesBefore = FolderFiles(a_);
  RunResult json = sync(a_);
  EXPECT_EQ(json.status, 1);
  auto conflicts = EventsOfType(json.out, "conflict");
  // Conflicts come in path order: x.txt, then y.txt.
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0]["conflictType"], "both_modified");
  EXPECT_EQ(conflicts[1]["conflictType"], "local_del_server_mod");
  auto err = EventsOfType(json.out, "error").at(0);
  EXPECT_EQ(err["error"], "2 file(s) have conflicts. Use --resolve to choose a strategy.");
  EXPECT_EQ(err["conflictFiles"], Json({"x.txt", "y.txt"}));

  // The human-readable run must also refuse and list the strategies. Afterwards the index and
  // files are compared with the state before both runs.
  RunResult human = Kiv({"sync", a_});
  EXPECT_EQ(human.status, 1);
  EXPECT_NE(human.out.find("\nResolve with one of:\n  --resolve keep-mine    Push your local"),
            std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/.kiv/index"), indexBefore);
  EXPECT_EQ(FolderFiles(a_), filesBefore);

  // An unknown strategy fails with exit 1 before any conflict handling.
  RunResult bad = sync(a_, {"--resolve", "keep-all"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(EventsOfType(bad.out, "error").at(0)["error"],
            "Invalid --resolve strategy: keep-all (use keep-mine, keep-theirs, or keep-both)");
}

TEST_F(TwoDevices, EachStrategyResolves) {
  struct Case {
    std::string strategy;
    std::map<std::string, std::string> a;  // device A's files afterwards
  } cases[] = {
      // keep-mine: x.txt goes up; y.txt (deleted here) has nothing to send and comes back.
      {"keep-mine", {{"x.txt", "mine"}}},
      {"keep-theirs", {{"x.txt", "theirs"}, {"y.txt", "theirs"}}},
      {"keep-both", {{"_x.txt", "mine"}, {"x.txt", "theirs"}, {"y.txt", "theirs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    // Each case wipes both folders and uses its own slug ("r-keep-mine" and so on). Server state
    // left by an earlier strategy then cannot leak into the next case.
    fs::remove_all(a_);
    fs::remove_all(b_);
    fs::create_directories(a_);
    fs::create_directories(b_);
    std::string slug = "r-" + c.strategy;
    ASSERT_EQ(Kiv({"init", a_, "--repo", slug}).status, 0);
    ASSERT_EQ(Kiv({"init", b_, "--repo", slug}).status, 0);
    makeConflicts();
    RunResult r = sync(a_, {"--resolve", c.strategy});
    ASSERT_EQ(r.status, 0) << r.out;
    // conflictsResolved counts both conflicts: x.txt and y.txt.
    EXPECT_EQ(complete(r)["conflictsResolved"], 2);
    EXPECT_EQ(FolderFiles(a_), c.a);
    // Plain syncs alternate B, A, B so each device picks up what the other pushed. Both folders
    // must then match.
    for (const auto& device : {b_, a_, b_}) ASSERT_EQ(sync(device).status, 0);
    EXPECT_EQ(FolderFiles(a_), FolderFiles(b_));
  }
}

TEST_F(TwoDevices, OnlyNarrowsUploadsAndKeepsOtherDifferencesUnsettled) {
  WriteFile(a_ + "/a.txt", "a0");
  WriteFile(a_ + "/b.txt", "b0");
  ASSERT_EQ(sync(a_).status, 0);
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(b_ + "/b.txt", "b-from-B");
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(a_ + "/a.txt", "a1");
  WriteFile(a_ + "/b.txt", "b-from-A");

  // --only limits uploads to a.txt. The diverged b.txt must stay unsettled rather than be pushed
  // or pulled.
  RunResult only = sync(a_, {"--only", "a.txt"});
  ASSERT_EQ(only.status, 0) << only.out;
  EXPECT_EQ(complete(only)["pushedFiles"], Json({"a.txt"}));
  // b.txt changed on both sides: the next full sync must see a conflict, not overwrite B.
  RunResult next = sync(a_);
  EXPECT_EQ(next.status, 1) << next.out;
  EXPECT_EQ(EventsOfType(next.out, "conflict").at(0)["file"], "b.txt");
  // The blocked sync leaves A's own b.txt untouched.
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/b.txt"), "b-from-A");
}

TEST_F(TwoDevices, DryRunChangesNothing) {
  WriteFile(a_ + "/up.txt", "u");
  WriteFile(b_ + "/down.txt", "d");
  ASSERT_EQ(sync(b_).status, 0);
  std::string index = ReadFileOrEmpty(a_ + "/.kiv/index");
  RunResult r = sync(a_, {"--dry-run"});
  EXPECT_EQ(r.status, 0);
  // The output is cut at the start of the plan event, and that event is compared exactly: one push
  // (up.txt) and one pull (down.txt, pushed earlier by B).
  EXPECT_EQ(r.out.substr(r.out.find("{\"type\":\"plan\"")),
            "{\"type\":\"plan\",\"protocol\":1,\"toPull\":1,\"toPush\":1,\"entries\":["
            "{\"path\":\"up.txt\",\"action\":\"push\"},{\"path\":\"down.txt\",\"action\":\"pull\"}"
            "]}\n");
  // The dry run downloaded nothing and left the index byte-for-byte the same.
  EXPECT_FALSE(Exists(a_ + "/down.txt"));
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/.kiv/index"), index);
  // pull --dry-run reports its own "preview" event and also downloads nothing.
  RunResult pull = Kiv({"--json", "pull", "--dry-run", a_});
  EXPECT_EQ(EventsOfType(pull.out, "preview").at(0)["toPull"], 1);
  EXPECT_FALSE(Exists(a_ + "/down.txt"));
}

TEST_F(TwoDevices, DownloadNeverOverwritesAnUnsynchronisedLocalFile) {
  WriteFile(b_ + "/notes.log", "server copy");
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(a_ + "/_kiv.yml", "ignore: ['*.log']\n");
  WriteFile(a_ + "/notes.log", "local, ignored");
  // Running twice shows that the skip persists. The ignored local file never enters the index, so
  // each run meets it again and must not overwrite it.
  for (int run = 0; run < 2; ++run) {
    RunResult r = sync(a_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Skipped notes.log: a local file that is not synchronised is in the way"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/notes.log"), "local, ignored");
  // The skipped path is not recorded in A's index, so a later run will not treat it as synced and
  // delete it on the server.
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/.kiv/index").find("notes.log"), std::string::npos);
  ASSERT_EQ(sync(b_).status, 0);
  EXPECT_EQ(ReadFileOrEmpty(b_ + "/notes.log"), "server copy");  // not deleted on the server
}

TEST_F(TwoDevices, FailedMoveAsideKeepsTheLocalVersionAndTheConflict) {
  // "_" + a 255-byte name is too long for the file system, so the move aside fails.
  std::string name = std::string(251, 'n') + ".txt";
  WriteFile(a_ + "/" + name, "base");
  ASSERT_EQ(sync(a_).status, 0);
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(b_ + "/" + name, "theirs");
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(a_ + "/" + name, "mine");
  // Both sync --resolve keep-both and plain pull take the move-aside path. Each must warn, keep
  // "mine" at the original path, and leave the conflict for the next run.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json", "sync", a_, "--resolve", "keep-both"},
        {"--json", "pull", a_}}) {
    RunResult r = Kiv(args);
    EXPECT_EQ(r.status, 0) << r.out;
    auto warn = EventsOfType(r.out, "warn");
    ASSERT_FALSE(warn.empty()) << r.out;
    // rfind with position 0 returns 0 only when the message starts with the expected prefix.
    EXPECT_EQ(warn[0]["message"].get<std::string>().rfind("Could not rename " + name + ": ", 0),
              0u);
    EXPECT_EQ(ReadFileOrEmpty(a_ + "/" + name), "mine");
    RunResult again = sync(a_);
    EXPECT_EQ(again.status, 1);  // still a conflict, not a silent upload
    EXPECT_EQ(EventsOfType(again.out, "conflict").size(), 1u);
  }
}

TEST_F(TwoDevices, PullMovesConflictsAsideAndRemovesServerDeletions) {
  WriteFile(a_ + "/n.md", "base");
  WriteFile(a_ + "/gone.txt", "g");
  ASSERT_EQ(sync(a_).status, 0);
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(b_ + "/n.md", "theirs");
  fs::remove(b_ + "/gone.txt");
  ASSERT_EQ(sync(b_).status, 0);
  WriteFile(a_ + "/n.md", "mine");
  WriteFile(a_ + "/local-only.txt", "stays local");

  // A plain pull resolves conflicts by keeping both versions and applies server deletions. It
  // never uploads A's own changes.
  RunResult r = Kiv({"pull", a_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("RESOLVED: n.md -> _n.md (kept both)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARN: Removed gone.txt (deleted on server)\n"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/_n.md"), "mine");
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/n.md"), "theirs");
  EXPECT_FALSE(Exists(a_ + "/gone.txt"));
  // A second pull finds the conflict settled and the deletion applied.
  RunResult nothing = Kiv({"pull", a_});
  EXPECT_NE(nothing.out.find("OK: Nothing to pull, everything up to date"), std::string::npos);
  // local-only.txt is still reported as a local addition, since pull does not push.
  EXPECT_NE(Kiv({"status", a_}).out.find("A\x1b[0m local-only.txt"), std::string::npos);
}

TEST_F(TwoDevices, PushUploadsAndDeletes) {
  // KIV_SERVER points at an address where nothing answers. Success therefore shows that a push
  // with no changes makes no request.
  RunResult clean = Kiv({"push", a_}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}});
  EXPECT_EQ(clean.status, 0);  // nothing to do: no request made
  EXPECT_EQ(clean.out, "OK: Everything up to date\n");
  WriteFile(a_ + "/p.txt", "p");
  WriteFile(a_ + "/q.txt", "q");
  ASSERT_EQ(Kiv({"push", a_}).status, 0);
  fs::remove(a_ + "/q.txt");
  RunResult del = Kiv({"--json", "push", a_});
  EXPECT_EQ(del.status, 0);
  // Deleting q.txt locally yields one delete event, and B later receives only p.txt.
  EXPECT_EQ(EventsOfType(del.out, "delete").at(0)["total"], 1);
  EXPECT_EQ(complete(del)["deletedFiles"], Json({"q.txt"}));
  ASSERT_EQ(sync(b_).status, 0);
  EXPECT_EQ(FolderFiles(b_), (std::map<std::string, std::string>{{"p.txt", "p"}}));
}

TEST_F(TwoDevices, ServerUnreachableOrSignedOut) {
  WriteFile(a_ + "/x.txt", "x");
  RunResult down = Kiv({"sync", a_}, {.env = {{"KIV_SERVER", "http://127.0.0.1:1"}}});
  // An unreachable server exits with status 3 and reports on stderr.
  EXPECT_EQ(down.status, 3);
  EXPECT_NE(down.err.find("ERROR: Sync failed: "), std::string::npos);
  // Overwriting the stored token makes the server refuse it. This gives exit 2 and the login hint.
  WriteFile(home_ + "/.config/kiv/auth_token", "revoked");
  RunResult unauth = Kiv({"sync", a_});
  EXPECT_EQ(unauth.status, 2);
  EXPECT_EQ(unauth.err, "ERROR: Not logged in. Run 'kiv login' first.\n");
}

class QuotaTest : public TwoDevices {
 protected:
  void SetUp() override {
    // The quota is assigned before the inherited SetUp runs, so that setup sees it.
    serverOptions_.QuotaBytes = 100;
    TwoDevices::SetUp();
  }
};

TEST_F(QuotaTest, QuotaExceededMidPushLeavesTheIndex) {
  // Each file is 65 bytes (60 'x' plus its name). One fits under the 100-byte quota, but a second
  // brings the total to 130, so the push fails partway.
  for (auto name : {"1.txt", "2.txt", "3.txt"})
    WriteFile(a_ + "/" + name, std::string(60, 'x') + name);
  RunResult r = sync(a_);
  EXPECT_EQ(r.status, 1);
  auto err = EventsOfType(r.out, "error").at(0);
  EXPECT_EQ(err["error"], "Storage full: free up space or manage your files on the web.");
  EXPECT_EQ(err["code"], "quota_exceeded");
  // The index stays at its empty value, so no file is marked as synced after the failed push.
  EXPECT_EQ(ReadFileOrEmpty(a_ + "/.kiv/index"), "{}");
}

// A server that suddenly lists almost nothing (a repo emptied by mistake, a wrong answer)
// must not wipe the folder: pull and sync stop before anything changes unless allowed.
TEST_F(TwoDevices, MassDeletionAsksFirst) {
  for (int i = 0; i < 12; i++) WriteFile(a_ + "/f" + std::to_string(i) + ".txt", "x");
  ASSERT_EQ(sync(a_).status, 0);
  ASSERT_EQ(sync(b_).status, 0);
  for (int i = 0; i < 12; i++) fs::remove(a_ + "/f" + std::to_string(i) + ".txt");
  ASSERT_EQ(sync(a_).status, 0);  // a run's own local deletions are the user's: no question
  auto before = FolderFiles(b_);
  std::string index = ReadFileOrEmpty(b_ + "/.kiv/index");
  // Both pull and sync must refuse with a single error, naming the count ("12 of the 12") and the
  // override flag, and leave B's files and index unchanged.
  for (std::string command : {"pull", "sync"}) {
    SCOPED_TRACE(command);
    RunResult r = Kiv({"--json", command, b_});
    EXPECT_EQ(r.status, 1) << r.out;
    auto errors = EventsOfType(r.out, "error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    std::string message = errors[0]["error"];
    EXPECT_NE(message.find("12 of the 12"), std::string::npos) << message;
    EXPECT_NE(message.find("--allow-mass-delete"), std::string::npos) << message;
    EXPECT_EQ(FolderFiles(b_), before);
    EXPECT_EQ(ReadFileOrEmpty(b_ + "/.kiv/index"), index);
    // A dry run is not blocked. It still reports the 12 planned local deletions, under "toDelete"
    // for pull's preview and "toDeleteLocal" for sync's plan.
    RunResult preview = Kiv({"--json", command, b_, "--dry-run"});
    EXPECT_EQ(preview.status, 0) << preview.out;
    bool isPull = command == "pull";
    auto plan = EventsOfType(preview.out, isPull ? "preview" : "plan");
    ASSERT_EQ(plan.size(), 1u) << preview.out;
    EXPECT_EQ(plan[0][isPull ? "toDelete" : "toDeleteLocal"], 12) << preview.out;
  }
  // With --allow-mass-delete the sync removes all 12 files and empties B.
  RunResult allowed = sync(b_, {"--allow-mass-delete"});
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_EQ(complete(allowed)["deletedLocal"], 12);
  EXPECT_TRUE(FolderFiles(b_).empty());
}

}  // namespace
}  // namespace kiv::e2e
