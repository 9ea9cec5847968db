// Transfers against a stand-in server: paths that must never reach the disk, requests held
// open while an interrupt arrives, and a session refused in the middle of a sync.
#include <csignal>
#include <filesystem>

#include "fake_repo_server.h"
#include "fixture.h"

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
  RunResult r = kiv(fake, {"sync", folder_}, {.signal = SIGTERM, .signalAfterMs = 700});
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

}  // namespace
}  // namespace kiv::e2e
