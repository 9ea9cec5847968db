// Two kiv-server processes on one PostgreSQL database and one blob directory, each with a kiv
// client of its own syncing the same repo: whichever server a device talks to, they converge.
#include <filesystem>
#include <map>
#include <thread>

#include "fixture.h"
#include "support/postgres.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

class TwoServersOneDatabase : public E2ETest {
 protected:
  void SetUp() override {
    std::string why;
    auto url = testsupport::NewTestDatabase(&why);
    ASSERT_TRUE(url) << url.error().Message();
    if (!*url) GTEST_SKIP() << why;
    shared_ = std::make_unique<TempDir>("kiv-shared-blobs");
    serverOptions_.DatabaseURL = **url;
    serverOptions_.DataDir = shared_->path() + "/data";
    E2ETest::SetUp();  // the first server, for home_
    if (HasFatalFailure()) return;
    auto second = testsupport::ServerHarness::Start(serverOptions_);
    ASSERT_TRUE(second) << second.error().Message();
    second_ = std::move(*second);
    homeB_ = Folder("home-b");
  }
  void TearDown() override {
    second_.reset();
    E2ETest::TearDown();
    shared_.reset();
  }
  // kiv on device B, which talks to the second server.
  RunResult KivB(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env.emplace("HOME", homeB_);
    opts.env.emplace("XDG_CONFIG_HOME", homeB_ + "/.config");
    opts.env.emplace("KIV_SERVER", second_->BaseURL());
    opts.cwd = homeB_;
    return RunKiv(args, opts);
  }

  std::unique_ptr<TempDir> shared_;
  std::unique_ptr<testsupport::ServerHarness> second_;
  std::string homeB_;
};

TEST_F(TwoServersOneDatabase, DevicesOnDifferentServersConverge) {
  ASSERT_NE(server_->BaseURL(), second_->BaseURL());
  Login("ann@example.test");
  RunResult loginB = KivB({"login", "--email", "ann@example.test"});
  ASSERT_EQ(loginB.status, 0) << loginB.out << loginB.err;
  const std::string a = Folder("a"), b = Folder("b");
  RunResult initA = Kiv({"init", a, "--repo", "r"});
  ASSERT_EQ(initA.status, 0) << initA.out << initA.err;
  RunResult initB = KivB({"init", b, "--repo", "r"});
  ASSERT_EQ(initB.status, 0) << initB.out << initB.err;
  auto repos = EventsOfType(KivB({"--json", "repos"}).out, "repos");
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["repos"].size(), 1u) << "B bound the repo A's server created: " << repos[0];

  WriteFile(a + "/a.txt", "from a");
  WriteFile(a + "/docs/b.md", "# b");
  ASSERT_EQ(Kiv({"sync", a}).status, 0);
  WriteFile(b + "/c.txt", "from b");
  RunResult syncB = KivB({"sync", b});
  ASSERT_EQ(syncB.status, 0) << syncB.out << syncB.err;
  EXPECT_EQ(ReadFileOrEmpty(b + "/a.txt"), "from a");

  // Both sides change at once, each through its own server: one edit and one deletion on B,
  // new files on both.
  WriteFile(b + "/a.txt", "edited on b");
  fs::remove(b + "/docs/b.md");
  for (int i = 0; i < 10; ++i) {
    WriteFile(a + "/many/a" + std::to_string(i) + ".txt", std::string(1000 + i, 'a'));
    WriteFile(b + "/many/b" + std::to_string(i) + ".txt", std::string(2000 + i, 'b'));
  }
  RunResult fromA, fromB;
  std::thread t([&] { fromA = Kiv({"sync", a}); });
  fromB = KivB({"sync", b});
  t.join();
  ASSERT_EQ(fromA.status, 0) << fromA.out << fromA.err;
  ASSERT_EQ(fromB.status, 0) << fromB.out << fromB.err;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Kiv({"sync", a}).status, 0);
    ASSERT_EQ(KivB({"sync", b}).status, 0);
  }

  auto onA = FolderFiles(a);
  EXPECT_EQ(onA, FolderFiles(b));
  EXPECT_EQ(onA.size(), 22u);
  EXPECT_EQ(onA["a.txt"], "edited on b");
  EXPECT_EQ(onA["c.txt"], "from b");
  EXPECT_FALSE(onA.contains("docs/b.md"));
  EXPECT_EQ(onA["many/a9.txt"], std::string(1009, 'a'));
  EXPECT_EQ(onA["many/b0.txt"], std::string(2000, 'b'));
}

}  // namespace
}  // namespace kiv::e2e
