#include "cmd/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/exitcodes.h"

namespace kiv::cmd {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tree over `commands`; output written to fds 1 and 2 is captured.
Outcome run(std::vector<Command> commands, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>("kiv")};
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = ExecuteWith(std::move(commands), static_cast<int>(argv.size()), argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}

struct Recorder {
  std::vector<std::string> args;
  std::string server;
  std::string token, email, verify;
  std::vector<std::string> only;
  int calls = 0;
};

std::vector<Command> testCommands(Recorder& r) {
  auto record = [&r](const std::vector<std::string>& a) {
    r.args = a;
    r.server = ResolveServerURL();
    ++r.calls;
    return kExitOK;
  };
  return {
      {.Use = "one <path>",
       .Short = "exactly one",
       .Args = ArgRule::Exactly,
       .N = 1,
       .Run = record},
      {.Use = "most [folder]",
       .Short = "at most one",
       .Args = ArgRule::AtMost,
       .N = 1,
       .Flags = {{"only", 0, "paths", &r.only}},
       .Run = record},
      {.Use = "login",
       .Short = "group",
       .Flags = {{"token", 0, "t", &r.token},
                 {"email", 0, "e", &r.email},
                 {"verify", 0, "v", &r.verify}},
       .ExclusiveGroups = {{"token", "email", "verify"}},
       .Run = record},
  };
}

TEST(RootTest, FrameworkErrorsGoToStderrWithUsageAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"one"}, "Error: accepts 1 arg(s), received 0"},
      {{"--json", "one", "a", "b"}, "Error: accepts 1 arg(s), received 2"},
      {{"most", "a", "b"}, "Error: accepts at most 1 arg(s), received 2"},
      {{"login", "--email", "x@y", "--token", "t"},
       "Error: if any flags in the group [token email verify] are set none of the others can "
       "be; [email token] were all set"},
      {{"--json", "login", "--verify", "v", "--email", "e", "--token", "t"},
       "Error: if any flags in the group [token email verify] are set none of the others can "
       "be; [email token verify] were all set"},
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"kiv\""},
      {{"most", "--bogus"}, "Error: "},
  };
  for (const auto& c : cases) {
    Recorder r;
    Outcome o = run(testCommands(r), c.args);
    SCOPED_TRACE(c.firstLine);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')).substr(0, c.firstLine.size()), c.firstLine);
    EXPECT_NE(o.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.calls, 0);
  }
}

TEST(RootTest, RepeatableListFlagAndGlobalFlagsAnywhere) {
  Recorder r;
  Outcome o = run(testCommands(r), {"most", "--only", "a,b", "dir", "--only", "c", "-s",
                                    "http://flag.example", "--json"});
  EXPECT_EQ(o.status, kExitOK) << o.err;
  EXPECT_EQ(r.only, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(r.args, (std::vector<std::string>{"dir"}));
  EXPECT_EQ(r.server, "http://flag.example");
  EXPECT_TRUE(jsonOutput());
}

TEST(RootTest, NoCommandPrintsHelpAndExits0) {
  Recorder r;
  Outcome o = run(testCommands(r), {});
  EXPECT_EQ(o.status, kExitOK);
  EXPECT_EQ(o.out.rfind("Kiv - sync your folder to " + ServiceHost() + "\n", 0), 0u);
  EXPECT_NE(o.out.find("most"), std::string::npos);
}

class ServerURLTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kiv-root-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "kiv");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("KIV_SERVER");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("KIV_SERVER");
  }
  void writeConfig(const std::string& text) { std::ofstream(dir_ / "kiv" / "config.json") << text; }
  std::filesystem::path dir_;
};

TEST_F(ServerURLTest, FirstNonEmptySourceWins) {
  struct Case {
    std::vector<std::string> flag;
    const char* env;
    std::string config;
    std::string want;
  } cases[] = {
      {{"--server", "http://flag"}, "http://env", R"({"server_url":"http://cfg"})", "http://flag"},
      {{"--server", ""}, "http://env", R"({"server_url":"http://cfg"})", "http://env"},
      {{}, "", R"({"server_url":"http://cfg/"})", "http://cfg/"},
      {{}, nullptr, R"({"email":"a@b"})", DefaultServerURL()},
      {{}, nullptr, "{corrupt", DefaultServerURL()},
      {{}, nullptr, "", DefaultServerURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.env != nullptr)
      setenv("KIV_SERVER", c.env, 1);
    else
      unsetenv("KIV_SERVER");
    std::filesystem::remove(dir_ / "kiv" / "config.json");
    if (!c.config.empty()) writeConfig(c.config);
    Recorder r;
    std::vector<std::string> args{"most"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    Outcome o = run(testCommands(r), args);
    EXPECT_EQ(o.status, kExitOK) << o.err;
    EXPECT_EQ(r.server, c.want);
  }
}

TEST(RootTest, ServiceHostIsTheDefaultURLsHost) {
  EXPECT_FALSE(ServiceHost().empty());
  EXPECT_EQ(ServiceHost().find_first_of(":/"), std::string::npos);
  EXPECT_NE(DefaultServerURL().find(ServiceHost()), std::string::npos);
  EXPECT_EQ(DefaultServerURL().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace kiv::cmd
