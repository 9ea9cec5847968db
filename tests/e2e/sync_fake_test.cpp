// Transfers against a stand-in server: paths that must never reach the disk, requests held
// open while an interrupt arrives, and a session refused in the middle of a sync.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "fake_repo_server.h"
#include "fixture.h"
#include "sync/manifest.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// sha256 of "good" and of "evil".
const std::string kGood = "770e607624d689265ca6c44884d0807d9b054d23c473c106c72be9de08b7376c";
const std::string kEvil = "3c8d9b3a2a5a7a0a3f7b2b7c4cfa8c5d2e0f2b5a6e8c9d0f1a2b3c4d5e6f7a8b";

class FakeServerTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    folder_ = Folder("f");
    WriteFile(folder_ + "/.kiv/config", R"({"version": 1, "serverUrl": "x", "repoId": "r1"})");
    WriteFile(folder_ + "/.kiv/index", "{}");
    WriteFile(home_ + "/.config/kiv/auth_token", "token");
  }
  RunResult kiv(FakeRepoServer& fake, std::vector<std::string> args, RunOptions opts = {}) {
    opts.env["KIV_SERVER"] = fake.BaseURL();
    return Kiv(args, opts);
  }
  std::string folder_;
};

TEST_F(FakeServerTest, UnsafeServerPathsNeverTouchTheDisk) {
  std::string outside = Folder("outside");
  fs::create_symlink(outside, folder_ + "/link");
  std::string config = ReadFileOrEmpty(folder_ + "/.kiv/config");
  for (std::string command : {"sync", "pull"}) {
    SCOPED_TRACE(command);
    FakeRepoServer fake;
    fake.Files = {{"../escape.txt", kEvil, "f1", "evil"},
                  {".kiv/config", kEvil, "f2", "evil"},
                  {"a//b", kEvil, "f3", "evil"},
                  {"link/evil.txt", kEvil, "f4", "evil"},
                  {"good.txt", kGood, "f5", "good"}};
    RunResult r = kiv(fake, {command, folder_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (std::string p : {"../escape.txt", ".kiv/config", "a//b", "link/evil.txt"}) {
      EXPECT_NE(r.out.find("WARN: Skipping " + p + ": unsafe path"), std::string::npos) << p;
    }
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/good.txt"), "good");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(Exists(tmp_->path() + "/escape.txt"));
    EXPECT_FALSE(Exists(folder_ + "/a"));
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/config"), config);
    auto index = ParseJSON(ReadFileOrEmpty(folder_ + "/.kiv/index"));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->size(), 1u) << index->dump();
    fs::remove(folder_ + "/good.txt");
    WriteFile(folder_ + "/.kiv/index", "{}");
  }
}

TEST_F(FakeServerTest, InterruptDuringPullLeavesNoPartialFileAndNoIndexChange) {
  FakeRepoServer fake;
  fake.Files = {{"big.txt", kGood, "f1", "good"}};
  fake.HoldFirstPull = std::chrono::seconds(10);
  RunResult r = kiv(fake, {"--json", "sync", folder_}, {.signal = SIGINT, .signalAfterMs = 700});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(EventsOfType(r.out, "error").empty());
  EXPECT_FALSE(Exists(folder_ + "/big.txt"));
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), "{}");
  RunResult again = kiv(fake, {"sync", folder_});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/big.txt"), "good");
  EXPECT_NE(ReadFileOrEmpty(folder_ + "/.kiv/index").find("big.txt"), std::string::npos);
}

TEST_F(FakeServerTest, InterruptDuringPushStopsBeforeTheIndex) {
  FakeRepoServer fake;
  fake.HoldFirstPush = std::chrono::seconds(10);
  WriteFile(folder_ + "/one.txt", "1");
  WriteFile(folder_ + "/two.txt", "2");
  // One at a time, so that the second file is provably never sent.
  RunResult r =
      kiv(fake, {"sync", folder_, "--transfers", "1"}, {.signal = SIGTERM, .signalAfterMs = 700});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(fake.Pushes(), 1);
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), "{}");
  EXPECT_EQ(kiv(fake, {"sync", folder_}).status, 0);
  EXPECT_EQ(fake.Pushes(), 3);
}

TEST_F(FakeServerTest, SessionRefusedMidSync) {
  FakeRepoServer fake;
  fake.PushStatus = 401;
  fake.PushBody = R"({"error":"unauthorized"})";
  WriteFile(folder_ + "/one.txt", "1");
  RunResult r = kiv(fake, {"--json", "sync", folder_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(EventsOfType(r.out, "error").at(0)["error"], "Not logged in. Run 'kiv login' first.");
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), "{}");
}

TEST_F(FakeServerTest, AnswerThatIsNoManifestDeletesNothing) {
  const std::string index = R"({"a.txt": {"sha256": ")" + kGood + R"(", "fileId": "f1"}})";
  for (std::string body : {"{}", R"({"error":"maintenance"})"}) {
    for (std::string command : {"sync", "pull"}) {
      SCOPED_TRACE(command + " " + body);
      WriteFile(folder_ + "/a.txt", "good");
      WriteFile(folder_ + "/.kiv/index", index);
      FakeRepoServer fake;
      fake.Files = {{"a.txt", kGood, "f1", "good"}};
      fake.ManifestBody = body;
      RunResult r = kiv(fake, {command, folder_});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("missing files"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), "good");
      EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), index);
    }
  }
}

// sha256 of "old" and of "new".
const std::string kOld = "cba06b5736faf67e54b07b561eae94395e774c517a7d910a54369e1263ccfbd4";
const std::string kNew = "11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";

std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> names;
  if (!Exists(folder + "/.kiv/tmp")) return names;
  for (const auto& e : fs::directory_iterator(folder + "/.kiv/tmp"))
    names.push_back(e.path().filename().string());
  return names;
}

// A broken or hostile server: bytes that are not what the manifest announced never replace a
// file, and nothing partial is left under a real name.
TEST_F(FakeServerTest, DownloadsThatDoNotMatchTheManifestChangeNothing) {
  struct Case {
    const char* name;
    FakeFile file;
  } cases[] = {
      {"wrong content", {"a.txt", kNew, "f1", "evil"}},
      {"longer than announced", {"a.txt", kNew, "f1", "new and then some", 3}},
      {"shorter than announced", {"a.txt", kNew, "f1", "ne", 3}},
  };
  const std::string index = R"({"a.txt": {"sha256": ")" + kOld + R"(", "fileId": "f0"}})";
  for (const Case& c : cases) {
    for (std::string command : {"sync", "pull"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      WriteFile(folder_ + "/a.txt", "old");
      WriteFile(folder_ + "/.kiv/index", index);
      FakeRepoServer fake;
      fake.Files = {c.file};
      RunResult r = kiv(fake, {"--json", command, folder_});
      EXPECT_EQ(r.status, 1) << r.out;
      auto errors = EventsOfType(r.out, "error");
      ASSERT_EQ(errors.size(), 1u) << r.out;
      EXPECT_NE(errors[0]["error"].get<std::string>().find("pulling a.txt: content did not match"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), "old");
      EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), index);
      EXPECT_EQ(leftovers(folder_), std::vector<std::string>{});
    }
  }
}

// SIGKILL in the middle of a download: the target is the old file (or absent), never a
// truncated one; the next run removes the leftover and completes.
TEST_F(FakeServerTest, KilledDuringADownloadLeavesTheOldFile) {
  const std::string big(1 << 20, 'n');
  WriteFile(tmp_->path() + "/big", big);
  auto hash = sync::HashFile(tmp_->path() + "/big");
  ASSERT_TRUE(hash.has_value());
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "replacing a file" : "a new file");
    fs::remove(folder_ + "/a.txt");
    WriteFile(folder_ + "/.kiv/index", "{}");
    if (existed) {
      WriteFile(folder_ + "/a.txt", "old");
      WriteFile(folder_ + "/.kiv/index",
                R"({"a.txt": {"sha256": ")" + kOld + R"(", "fileId": "f0"}})");
    }
    std::string index = ReadFileOrEmpty(folder_ + "/.kiv/index");
    {
      FakeRepoServer fake;
      fake.Files = {{"a.txt", *hash, "f1", big}};
      fake.StallAfterBytes = big.size() / 2;
      RunResult r = kiv(fake, {"sync", folder_}, {.signal = SIGKILL, .signalAfterMs = 1500});
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    }
    EXPECT_EQ(Exists(folder_ + "/a.txt"), existed);
    if (existed) {
      EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), "old");
    }
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), index);
    EXPECT_EQ(leftovers(folder_).size(), 1u);  // half the body, out of every scan's sight
    FakeRepoServer fake;
    fake.Files = {{"a.txt", *hash, "f1", big}};
    RunResult status = kiv(fake, {"--json", "status", folder_});
    EXPECT_EQ(status.out.find("dl-"), std::string::npos) << status.out;
    RunResult again = kiv(fake, {"sync", folder_});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), big);
    EXPECT_EQ(leftovers(folder_), std::vector<std::string>{});
  }
}

// SIGKILL after several downloads were verified, while a later one is under way: each target
// holds its old content or the whole new one, the index is untouched, and the next run lands
// every file.
TEST_F(FakeServerTest, KilledAfterSomeDownloadsLeavesOldOrWholeFiles) {
  std::vector<FakeFile> files;
  std::string index = "{";
  for (int i = 0; i < 5; ++i) {
    std::string name = fmt::format("a{}.txt", i), body = fmt::format("new body {}", i);
    WriteFile(folder_ + "/" + name, "old");
    WriteFile(tmp_->path() + "/body", body);
    files.push_back({name, *sync::HashFile(tmp_->path() + "/body"), name, body});
    index += fmt::format(R"({}"{}": {{"sha256": "{}", "fileId": "f0"}})", i ? "," : "", name, kOld);
  }
  index += "}";
  WriteFile(folder_ + "/.kiv/index", index);
  const std::string big(1 << 20, 'n');
  WriteFile(tmp_->path() + "/body", big);
  files.push_back({"z.bin", *sync::HashFile(tmp_->path() + "/body"), "z", big});
  {
    FakeRepoServer fake;
    fake.Files = files;
    fake.StallAfterBytes = big.size() / 2;
    fake.StallIDs = {"z"};
    RunResult r = kiv(fake, {"sync", folder_, "--transfers", "1"},
                      {.signal = SIGKILL, .signalAfterMs = 1500});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    EXPECT_NE(r.out.find("z.bin"), std::string::npos) << r.out;  // killed while pulling it
  }
  for (int i = 0; i < 5; ++i) {
    std::string got = ReadFileOrEmpty(folder_ + fmt::format("/a{}.txt", i));
    EXPECT_TRUE(got == "old" || got == fmt::format("new body {}", i)) << got;
  }
  EXPECT_FALSE(Exists(folder_ + "/z.bin"));
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), index);
  FakeRepoServer fake;
  fake.Files = files;
  RunResult again = kiv(fake, {"sync", folder_});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ReadFileOrEmpty(folder_ + fmt::format("/a{}.txt", i)), fmt::format("new body {}", i));
  }
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/z.bin"), big);
  EXPECT_EQ(leftovers(folder_), std::vector<std::string>{});
}

// The user saves a file while a download of another file is under way: the later download of
// that file and the local deletion of another both leave the edit alone, and the next run sees
// the conflicts they are.
TEST_F(FakeServerTest, FilesEditedDuringTheRunAreNeverReplacedOrDeleted) {
  for (std::string command : {"sync", "pull"}) {
    SCOPED_TRACE(command);
    WriteFile(folder_ + "/z.txt", "old");
    WriteFile(folder_ + "/d.txt", "old");
    fs::remove(folder_ + "/a.txt");
    const std::string index = R"({"d.txt": {"sha256": ")" + kOld +
                              R"(", "fileId": "f0"}, "z.txt": {"sha256": ")" + kOld +
                              R"(", "fileId": "f0"}})";
    WriteFile(folder_ + "/.kiv/index", index);
    FakeRepoServer fake;
    fake.Files = {{"a.txt", kGood, "f1", "good"}, {"z.txt", kNew, "f2", "new"}};
    fake.OnFirstPull = [&] {
      WriteFile(folder_ + "/z.txt", "mine");
      WriteFile(folder_ + "/d.txt", "mine");
    };
    RunResult r = kiv(fake, {command, folder_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (std::string path : {"z.txt", "d.txt"}) {
      EXPECT_NE(r.out.find("WARN: Skipped " + path + ": it changed during the sync"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ReadFileOrEmpty(folder_ + "/" + path), "mine");
    }
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), "good");
    auto saved = ParseJSON(ReadFileOrEmpty(folder_ + "/.kiv/index"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["z.txt"]["sha256"], kOld);
    EXPECT_EQ((*saved)["d.txt"]["sha256"], kOld);
    RunResult next = kiv(fake, {"--json", "sync", folder_});
    EXPECT_EQ(next.status, 1);
    std::vector<std::string> conflicts;
    for (const auto& e : EventsOfType(next.out, "conflict")) conflicts.push_back(e["file"]);
    EXPECT_EQ(conflicts, (std::vector<std::string>{"d.txt", "z.txt"})) << next.out;
  }
}

// The index after a sync is the state the run planned with plus its own transfers: pushed files
// carry the ID from the upload's answer, and the listing is fetched again only when an answer
// does not name the stored file. A change another device made meanwhile is not taken as settled:
// the next run pulls it.
TEST_F(FakeServerTest, TheIndexRecordsTheRunsOwnWork) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "answers name the file" : "bare answers");
    fs::remove_all(folder_ + "/up.txt");
    fs::remove_all(folder_ + "/a.txt");
    WriteFile(folder_ + "/up.txt", "new");
    WriteFile(folder_ + "/same.txt", "old");
    WriteFile(folder_ + "/.kiv/index",
              R"({"same.txt": {"sha256": ")" + kOld + R"(", "fileId": "f0"}})");
    FakeRepoServer fake;
    fake.NamePushedFiles = named;
    fake.Files = {{"a.txt", kGood, "f1", "good"}, {"same.txt", kOld, "f0", "old"}};
    fake.OnFirstPull = [&] { fake.Files[1] = {"same.txt", kNew, "f9", "new"}; };
    RunResult r = kiv(fake, {"sync", folder_});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fake.Listings(), named ? 1 : 2);
    auto saved = ParseJSON(ReadFileOrEmpty(folder_ + "/.kiv/index"));
    ASSERT_TRUE(saved.has_value());
    Json want = {{"a.txt", {{"sha256", kGood}, {"fileId", "f1"}}},
                 {"same.txt", {{"sha256", kOld}, {"fileId", "f0"}}}};
    // The stand-in lists only its own files: without a named answer the upload's ID is unknown.
    want["up.txt"] = {{"sha256", kNew}, {"fileId", named ? "pushed-up.txt" : ""}};
    EXPECT_EQ(*saved, want);

    RunResult next = kiv(fake, {"--json", "sync", folder_});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/same.txt"), "new");
    EXPECT_TRUE(EventsOfType(next.out, "conflict").empty()) << next.out;
  }
}

// Another device replaced a version between this run's listing and its download: that file is
// skipped, the rest arrive and are recorded, and the local copy stays as it was.
TEST_F(FakeServerTest, AVersionGoneFromTheServerIsSkipped) {
  WriteFile(folder_ + "/a.txt", "old");
  WriteFile(folder_ + "/.kiv/index", R"({"a.txt": {"sha256": ")" + kOld + R"(", "fileId": "f0"}})");
  FakeRepoServer fake;
  fake.Files = {{"a.txt", kNew, "f1", "new"}, {"b.txt", kGood, "f2", "good"}};
  fake.GoneIDs = {"f1"};
  RunResult r = kiv(fake, {"sync", folder_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("WARN: Skipped a.txt: the server no longer has this version"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), "old");
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/b.txt"), "good");
  auto saved = ParseJSON(ReadFileOrEmpty(folder_ + "/.kiv/index"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["a.txt"]["sha256"], kOld);
  EXPECT_EQ((*saved)["b.txt"]["sha256"], kGood);
  fake.GoneIDs.clear();
  EXPECT_EQ(kiv(fake, {"sync", folder_}).status, 0);
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/a.txt"), "new");
}

// Several files at once report exactly what one at a time reports: the same lines and events in
// the same order, the same summary; downloads into one new directory all arrive.
TEST_F(FakeServerTest, SeveralTransfersAtOnceReportLikeOneAtATime) {
  FakeRepoServer fake;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(fmt::format("f{:02}.txt", i));
  for (const auto& name : names) {
    std::string content = "content of " + name;
    WriteFile(tmp_->path() + "/h", content);
    fake.Files.push_back(
        {"new/dir/" + name, *sync::HashFile(tmp_->path() + "/h"), "id-" + name, content});
  }
  for (std::string command : {"push", "pull"}) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(command + (json ? " --json" : ""));
      std::map<std::string, std::string> outs;
      for (std::string transfers : {"1", "4"}) {
        fs::remove_all(folder_ + "/new");
        fs::remove_all(folder_ + "/up");
        WriteFile(folder_ + "/.kiv/index", "{}");
        if (command == "push") {
          for (const auto& name : names) WriteFile(folder_ + "/up/" + name, name);
        }
        std::vector<std::string> args{command, folder_, "--transfers", transfers};
        if (json) args.insert(args.begin(), "--json");
        RunResult r = kiv(fake, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        outs[transfers] = r.out;
        if (command == "pull") {
          for (const auto& name : names) {
            EXPECT_EQ(ReadFileOrEmpty(folder_ + "/new/dir/" + name), "content of " + name);
          }
        }
      }
      EXPECT_EQ(outs["4"], outs["1"]);
      if (json) {
        EXPECT_EQ(EventsOfType(outs["4"], command).size(), names.size()) << outs["4"];
      }
    }
  }
}

// A failure stops new transfers; those under way finish, and the failure reported is the first
// in list order even when a later file failed sooner.
TEST_F(FakeServerTest, FirstFailureInListOrderWins) {
  FakeRepoServer fake;
  for (int i = 1; i <= 8; ++i) WriteFile(folder_ + fmt::format("/a{}.txt", i), "x");
  fake.PushAnswers = {{"a1.txt", {200, std::chrono::milliseconds(600)}},
                      {"a2.txt", {400, std::chrono::milliseconds(600)}},
                      {"a3.txt", {400, std::chrono::milliseconds(0)}},
                      {"a4.txt", {200, std::chrono::milliseconds(600)}}};
  RunResult r = kiv(fake, {"--json", "push", folder_, "--transfers", "4"});
  EXPECT_EQ(r.status, 1) << r.out;
  auto errors = EventsOfType(r.out, "error");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["error"], "Push failed: pushing a2.txt: API error (400): refused a2.txt")
      << r.out;
  for (const auto& path : fake.PushedPaths()) {
    EXPECT_TRUE(path <= "a4.txt") << path << " started after the failure";
  }
  std::vector<std::string> started;
  for (const auto& e : EventsOfType(r.out, "push")) started.push_back(e["file"]);
  EXPECT_EQ(started.size(), fake.PushedPaths().size());
  EXPECT_TRUE(std::is_sorted(started.begin(), started.end())) << r.out;
  EXPECT_EQ(ReadFileOrEmpty(folder_ + "/.kiv/index"), "{}");
}

// A file over 8 MiB tells how far it is while it moves, in both directions; --bwlimit slows it
// down enough to be seen.
TEST_F(FakeServerTest, LargeFilesReportTheirBytes) {
  const std::string big((9 << 20) + 5, 'b');
  WriteFile(tmp_->path() + "/big", big);
  auto hash = sync::HashFile(tmp_->path() + "/big");
  ASSERT_TRUE(hash.has_value());
  for (std::string command : {"pull", "push"}) {
    SCOPED_TRACE(command);
    FakeRepoServer fake;
    fs::remove(folder_ + "/big.bin");
    WriteFile(folder_ + "/.kiv/index", "{}");
    if (command == "pull") {
      fake.Files = {{"big.bin", *hash, "f1", big}};
    } else {
      WriteFile(folder_ + "/big.bin", big);
    }
    RunResult r = kiv(fake, {"--json", command, folder_, "--bwlimit", "12M"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> types;
    for (const auto& e : Events(r.out)) {
      if (e["type"] == "progress") continue;  // "Fetching server manifest..."
      if (types.empty() || types.back() != e["type"]) types.push_back(e["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{command, "transfer", "complete"})) << r.out;
    int64_t last = 0;
    for (const auto& e : EventsOfType(r.out, "transfer")) {
      EXPECT_EQ(e["file"], "big.bin");
      EXPECT_EQ(e["total"], big.size());
      int64_t done = e["bytesDone"];
      EXPECT_GT(done, last);
      EXPECT_LE(done, static_cast<int64_t>(big.size()));
      last = done;
    }
    EXPECT_EQ(ReadFileOrEmpty(folder_ + "/big.bin"), big);
  }
}

}  // namespace
}  // namespace kiv::e2e
