/*
 * Tests of the command tree, run through ExecuteWith in-process over a small table of test
 * commands whose shared Run records what it was handed in a Recorder. The run helper captures file
 * descriptors 1 and 2 around each call, so both printer output and errors written straight to
 * descriptor 2 are seen. The cases cover argument-count and exclusive-group errors, empty "NAME="
 * values, "--", repeated flags and where the server URL comes from. A fixture points
 * XDG_CONFIG_HOME at a temporary directory and clears KIV_SERVER, so each case controls the config
 * file and environment it sees.
 */
#include "cmd/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/exitcodes.h"
#include "repo/repo.h"
#include "support/files.h"

namespace kiv::cmd {
namespace {

// The exit status and the captured standard output and standard error of one run.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tree over `commands`; output written to fds 1 and 2 is captured.
Outcome run(std::vector<Command> commands, std::vector<std::string> args,
            const PrinterFactory& newPrinter = output::NewPrinter) {
  // ExecuteWith starts reading at index 1, so the program name fills slot 0; the remaining
  // pointers point into `args`, which lives until this function returns.
  std::vector<char*> argv{const_cast<char*>("kiv")};
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Capture works on the descriptors themselves, so writeStderr's raw write(2, ...) is caught as
  // well.
  int status =
      ExecuteWith(std::move(commands), static_cast<int>(argv.size()), argv.data(), newPrinter);
  std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}

// What the last run of a test command was handed.
struct Recorder {
  std::vector<std::string> args;
  std::string server;
  bool json = false;
  std::string token, email, verify, name;
  std::vector<std::string> only;
  // Lets a test tell whether the command ran at all: error cases expect 0.
  int calls = 0;
};

std::vector<Command> testCommands(Recorder& r) {
  // Captures the Recorder by reference, so it must outlive every run of the returned commands.
  auto record = [&r](const Env& env, const Invocation& inv) {
    r.args = inv.Args;
    r.server = env.ServerURL();
    r.json = env.JSON;
    r.token = inv.String("token");
    r.email = inv.String("email");
    r.verify = inv.String("verify");
    r.name = inv.String("name");
    r.only = inv.List("only");
    ++r.calls;
    return kExitOK;
  };
  // "one" takes exactly one argument, "most" at most one plus a repeatable list flag and a string
  // flag, and "login" has three string flags of which only one may be set.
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
       .Flags = {{"only", 0, "paths", FlagKind::List}, {"name", 0, "a name", FlagKind::String}},
       .Run = record},
      {.Use = "login",
       .Short = "group",
       .Flags = {{"token", 0, "t", FlagKind::String},
                 {"email", 0, "e", FlagKind::String},
                 {"verify", 0, "v", FlagKind::String}},
       .ExclusiveGroups = {{"token", "email", "verify"}},
       .Run = record},
  };
}

TEST(RootTest, FrameworkErrorsGoToStderrWithUsageAndExit1) {
  // Each case must exit 1 with an empty standard output, a first stderr line that begins with
  // firstLine, a usage text and no call of the command.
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
      {{"one", "--"}, "Error: accepts 1 arg(s), received 0"},
      {{"one", "--", "-a", "--json"}, "Error: accepts 1 arg(s), received 2"},
      {{"login", "--email=a@b", "--token=t"},
       "Error: if any flags in the group [token email verify] are set none of the others can "
       "be; [email token] were all set"},
  };
  for (const auto& c : cases) {
    Recorder r;
    Outcome o = run(testCommands(r), c.args);
    SCOPED_TRACE(c.firstLine);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    // Only a prefix is compared, so "--bogus" can check for just "Error: " and leave the
    // framework's wording open. The group error sorts the flags it names, so "[email token]"
    // appears whatever order they were given in.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')).substr(0, c.firstLine.size()), c.firstLine);
    EXPECT_NE(o.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.calls, 0);
  }
}

// "a,b" stays one value because list flags are never split at commas, and -s and --json are
// accepted after the command name.
TEST(RootTest, RepeatableListFlagAndGlobalFlagsAnywhere) {
  Recorder r;
  Outcome o = run(testCommands(r), {"most", "--only", "a,b", "dir", "--only", "c", "-s",
                                    "http://flag.example", "--json"});
  EXPECT_EQ(o.status, kExitOK) << o.err;
  EXPECT_EQ(r.only, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(r.args, (std::vector<std::string>{"dir"}));
  EXPECT_EQ(r.server, "http://flag.example");
  EXPECT_TRUE(r.json);
}

// "--flag=" is an empty value, not a request for the next argument; "--" ends the options;
// a single-value flag given twice keeps the last value.
TEST(RootTest, EmptyValuesDashesAndRepeatedFlags) {
  // Each case must run the command once and hand it exactly the arguments, --only values and
  // --name shown.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> wantArgs, wantOnly;
    std::string wantName;
  } cases[] = {
      {"empty list value", {"most", "--only=", "--json"}, {}, {""}, ""},
      {"empty then set", {"most", "--only=", "--only=a=b", "dir"}, {"dir"}, {"", "a=b"}, ""},
      {"empty name", {"most", "--name=", "dir"}, {"dir"}, {}, ""},
      {"name repeated", {"most", "--name", "a", "dir", "--name=b"}, {"dir"}, {}, "b"},
      {"value that looks like a flag", {"most", "--name", "--json"}, {}, {}, "--json"},
      {"dashes end options", {"most", "--name", "n", "--", "--only=x"}, {"--only=x"}, {}, "n"},
      {"exactly one after dashes", {"one", "--", "-notes.txt"}, {"-notes.txt"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Outcome o = run(testCommands(r), c.args);
    EXPECT_EQ(o.status, kExitOK) << o.err;
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.args, c.wantArgs);
    EXPECT_EQ(r.only, c.wantOnly);
    EXPECT_EQ(r.name, c.wantName);
  }
}

// flagGiven treats an empty string value as not given, so "--email=" and "--email """ leave only
// --token set and no group error is raised.
TEST(RootTest, EmptyValueDoesNotCountAsGivenInAGroup) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"login", "--email=", "--token", "t"},
        {"login", "--verify=", "--email", "", "--token=t"}}) {
    Recorder r;
    Outcome o = run(testCommands(r), args);
    EXPECT_EQ(o.status, kExitOK) << o.err;
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.token, "t");
    EXPECT_EQ(r.email, "");
  }
}

// Without a command the root help goes to standard output with status 0; it begins with the
// description line built from ServiceHost.
TEST(RootTest, NoCommandPrintsHelpAndExits0) {
  Recorder r;
  Outcome o = run(testCommands(r), {});
  EXPECT_EQ(o.status, kExitOK);
  EXPECT_EQ(o.out.rfind("Kiv - sync your folder to " + ServiceHost() + "\n", 0), 0u);
  EXPECT_NE(o.out.find("most"), std::string::npos);
}

// The config directory is created under XDG_CONFIG_HOME, and KIV_SERVER is cleared on both sides
// of each test, so no value leaks between tests.
class ServerURLTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "kiv");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("KIV_SERVER");
  }
  void TearDown() override { unsetenv("KIV_SERVER"); }
  void writeConfig(const std::string& text) {
    testsupport::WriteFile((dir_ / "kiv" / "config.json").string(), text);
  }
  // tmp_ is declared before dir_ and members are initialized in declaration order, so tmp_.path()
  // is ready when dir_ is set.
  testsupport::TempDir tmp_{"kiv-root"};
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ServerURLTest, FirstNonEmptySourceWins) {
  const std::string cfg = R"({"server_url":"http://cfg"})";
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::string config;
    std::string want;
  } cases[] = {
      {{"most", "--server", "http://flag"}, "http://env", cfg, "http://flag"},
      {{"most", "--server", ""}, "http://env", cfg, "http://env"},
      {{"--server=", "most"}, "http://env", cfg, "http://env"},
      {{"-s=", "most"}, nullptr, cfg, "http://cfg"},
      {{"--server=http://x/?a=b", "most"}, "http://env", cfg, "http://x/?a=b"},
      {{"-s", "http://a", "most", "--server", "http://b"}, nullptr, cfg, "http://b"},
      {{"--server", "http://a", "most", "--server="}, "http://env", cfg, "http://env"},
      {{"most"}, "", R"({"server_url":"http://cfg/"})", "http://cfg/"},
      {{"most"}, nullptr, R"({"email":"a@b"})", DefaultServerURL()},
      {{"most"}, nullptr, "{corrupt", DefaultServerURL()},
      {{"most"}, nullptr, "", DefaultServerURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.env != nullptr)
      setenv("KIV_SERVER", c.env, 1);
    else
      unsetenv("KIV_SERVER");
    // The file is removed before each case so an earlier config cannot leak in; an empty config
    // string means no file is written, not an empty file.
    std::filesystem::remove(dir_ / "kiv" / "config.json");
    if (!c.config.empty()) writeConfig(c.config);
    Recorder r;
    Outcome o = run(testCommands(r), c.args);
    EXPECT_EQ(o.status, kExitOK) << o.err;
    EXPECT_EQ(r.server, c.want);
  }
}

// Two runs in one process: the second sees none of the first one's flags, arguments or global
// options.
TEST_F(ServerURLTest, ASecondRunInheritsNothingFromTheFirst) {
  Recorder r;
  std::vector<Command> commands = testCommands(r);
  Outcome first =
      run(commands, {"--json", "-s", "http://flag", "most", "--only", "a", "--name", "n", "dir"});
  ASSERT_EQ(first.status, kExitOK) << first.err;
  EXPECT_EQ(r.only, std::vector<std::string>{"a"});
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.server, "http://flag");
  EXPECT_TRUE(r.json);
  // Each run builds a fresh tree, so the second run's flags, arguments and globals start empty.
  // The fixture writes no config and KIV_SERVER is unset, so the server falls back to the default.
  Outcome second = run(commands, {"most"});
  ASSERT_EQ(second.status, kExitOK) << second.err;
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.only, std::vector<std::string>{});
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.args, std::vector<std::string>{});
  EXPECT_EQ(r.server, DefaultServerURL());
  EXPECT_FALSE(r.json);
}

// The real status command, run twice in-process with a capturing printer: --remote of the first
// run does not turn the remote check on for the second.
TEST_F(ServerURLTest, RealCommandsRunInProcessWithTheirOwnFlags) {
  // A bound folder gets status past repo::Open and, with --remote, past the binding check.
  std::string folder = (dir_ / "folder").string();
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(repo::Init(folder, "http://unused", "r1", "blog"));
  std::vector<std::string> lines;
  // Every line the printer writes is collected in `lines`, whichever of its two output functions
  // produces it.
  PrinterFactory capture = [&lines](bool json) {
    auto keep = [&lines](std::string_view s) { lines.emplace_back(s); };
    return std::make_unique<output::Printer>(json, false, keep, keep);
  };
  // No token exists in the temporary config directory, so the remote check warns and the status
  // line carries "remote":null.
  Outcome first = run(AllCommands(), {"--json", "status", folder, "--remote"}, capture);
  EXPECT_EQ(first.status, kExitOK);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"({"type":"warn","protocol":1,"message":"Remote check skipped: not logged in"})"
                "\n",
                R"({"type":"status","protocol":1,"changes":null,"remote":null})"
                "\n"}));
  lines.clear();
  // With no "remote" key in the output, the first run's --remote did not carry over.
  Outcome second = run(AllCommands(), {"--json", "status", folder}, capture);
  EXPECT_EQ(second.status, kExitOK);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"type":"status","protocol":1,"changes":null})"
                                            "\n"});
  EXPECT_EQ(first.out + second.out, "");  // everything went through the given printer
}

// The host must have its scheme, port and path stripped yet still appear inside the default URL.
TEST(RootTest, ServiceHostIsTheDefaultURLsHost) {
  EXPECT_FALSE(ServiceHost().empty());
  EXPECT_EQ(ServiceHost().find_first_of(":/"), std::string::npos);
  EXPECT_NE(DefaultServerURL().find(ServiceHost()), std::string::npos);
  EXPECT_EQ(DefaultServerURL().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace kiv::cmd
