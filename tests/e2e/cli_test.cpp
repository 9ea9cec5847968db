// The real kiv binary: the behaviour every command shares.
#include <gtest/gtest.h>

#include "process.h"

namespace kiv::e2e {
namespace {

RunOptions isolated(const TempDir& home) {
  return RunOptions{.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/.config"}},
                    .unsetEnv = {"KIV_SERVER"}};
}

// Two of the four cases name a server by flag, and every run also gets a loopback KIV_SERVER, yet
// each case expects exit 0, the given stdout and an empty stderr; so the version text must not
// depend on any server being named or reachable.
TEST(CliTest, VersionInBothModes) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"version"}, "kiv v0.1.0\n"},
      {{"version", "--server", "x"}, "kiv v0.1.0\n"},
      {{"--json", "version"}, "{\"type\":\"version\",\"protocol\":1,\"version\":\"0.1.0\"}\n"},
      {{"version", "--json", "-s", "http://127.0.0.1:1"},
       "{\"type\":\"version\",\"protocol\":1,\"version\":\"0.1.0\"}\n"},
  };
  for (const auto& c : cases) {
    RunOptions opts = isolated(home);
    // Set after isolated(), which only lists KIV_SERVER for unsetting, so this run sees an
    // explicit value in place of whatever the host had.
    opts.env["KIV_SERVER"] = "http://127.0.0.1:9";
    RunResult r = RunKiv(c.args, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliTest, NoCommandHelpUnknownCommandAndBadFlags) {
  TempDir home;
  RunResult help = RunKiv({}, isolated(home));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos);
  EXPECT_NE(help.out.find("version"), std::string::npos);

  // Covers an unknown command in both output modes, an unknown flag, and "--server" given with no
  // value.
  for (auto args : std::vector<std::vector<std::string>>{
           {"nosuch"}, {"--json", "nosuch"}, {"version", "--bogus"}, {"--server"}}) {
    RunResult r = RunKiv(args, isolated(home));
    // Streaming args[0] labels a failure with the case that caused it.
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // rfind with position 0 returns 0 only when stderr begins with the prefix, so this is a prefix
    // test.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  }
  RunResult unknown = RunKiv({"nosuch"}, isolated(home));
  // Only the first line of stderr is compared, because more text may follow it.
  EXPECT_EQ(unknown.err.substr(0, unknown.err.find('\n')),
            "Error: unknown command \"nosuch\" for \"kiv\"");
}

// Each case gives --transfers or --bwlimit a value the binary must refuse, such as zero, a
// negative or empty number, a word, a fraction, or a bare or unaccepted suffix. The flags sit on
// several commands and in both output modes, and each must be refused as a usage error that names
// the flag.
TEST(CliTest, BadTransferFlagValuesAreUsageErrors) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  } cases[] = {
      {{"push", "--transfers", "0"}, "--transfers"},
      {{"pull", "--transfers=-2"}, "--transfers"},
      {{"sync", "--transfers", "four"}, "--transfers"},
      {{"--json", "sync", "--transfers="}, "--transfers"},
      {{"pull", "--bwlimit", "1.5M"}, "--bwlimit"},
      {{"push", "--bwlimit", "2T"}, "--bwlimit"},
      {{"discard", "a.txt", "--bwlimit", "-1"}, "--bwlimit"},
      {{"sync", "--bwlimit", "K"}, "--bwlimit"},
  };
  for (const Case& c : cases) {
    RunResult r = RunKiv(c.args, isolated(home));
    // SCOPED_TRACE attaches this run's stderr to every failure reported later in the same
    // iteration.
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: invalid argument ", 0), 0u);
    EXPECT_NE(r.err.find("for \"" + c.flag + "\" flag"), std::string::npos);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
}

TEST(CliTest, CompletionScriptNamesTheCommands) {
  TempDir home;
  RunResult r = RunKiv({"completion", "bash"}, isolated(home));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("complete -F _kiv kiv"), std::string::npos);
  EXPECT_NE(r.out.find("version"), std::string::npos);
  // One argument too many for completion, checked on the first line of stderr only.
  RunResult extra = RunKiv({"completion", "bash", "zsh"}, isolated(home));
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err.substr(0, extra.err.find('\n')),
            "Error: accepts at most 1 arg(s), received 2");
}

}  // namespace
}  // namespace kiv::e2e
