// The generated completion scripts, loaded in their shells and asked to complete, and the
// generated manual pages, rendered by groff and man, checked against the records they come from.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/shell/CommandLine.h"
#include "cmd/root.h"
#include "server/cli_options.h"
#include "support/files.h"
#include "sync/bidirectional.h"

namespace kiv::docs {
namespace {

using testing::HasSubstr;
using testsupport::ReadFileOrEmpty;
using testsupport::TempDir;
using testsupport::WriteFile;

// status is the child's exit code, or -1 when it did not exit normally (killed by a signal, or
// fork or waitpid failed). out and err hold what it wrote.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the program with the given environment additions in `cwd`, standard input empty.
Ran run(const std::vector<std::string>& argv, const std::string& cwd = ".",
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Output goes to files in a temporary directory, and the parent reads them only after the child
  // has ended.
  TempDir io("kiv-docs-io");
  const std::string outPath = io.path() + "/out", errPath = io.path() + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Any failure to open the three files or to enter `cwd` ends the child with 126; an execvp
    // failure ends it with 127.
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // setenv with overwrite 1 replaces an inherited value such as HOME, and it changes only the
    // child's environment.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    // execvp takes char* const[]. The strings stay alive because `argv` outlives the exec call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH, so tools like bash, groff and timeout are named bare.
    execvp(args[0], args.data());
    _exit(127);
  }
  Ran r;
  int status = 0;
  // A child that timeout stops still exits normally, with timeout's own status. Only a
  // signal-killed child leaves status at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  // Output is read even when the status is -1, so partial output can still show up in failure
  // messages.
  r.out = ReadFileOrEmpty(outPath);
  r.err = ReadFileOrEmpty(errPath);
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the final newline without adding an empty element, but an empty line in the
  // middle stays "": "a\n\nb\n" gives {"a", "", "b"}. offered() relies on this.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// KIV_COMPLETION_DIR is set at build time to the directory holding kiv.bash, _kiv and kiv.fish.
const std::string kCompletionDir = KIV_COMPLETION_DIR;

// --- completion --------------------------------------------------------------------------------

// The words COMP_WORDS holds for `line`: bash splits at blanks and also makes each run of "="
// or ":" a word of its own.
std::vector<std::string> bashWords(const std::string& line) {
  // Starting with one empty word means a line ending in a blank leaves an empty last word: "kiv "
  // gives {"kiv", ""}. That empty word is the one being completed.
  std::vector<std::string> words{""};
  auto isBreak = [](char c) { return c == '=' || c == ':'; };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      // A run of blanks opens only one new word.
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    // A new word starts wherever the text switches between break characters and others, so
    // "--resolve=keep-t" gives {"--resolve", "=", "keep-t"}, while "==" stays one word.
    if (!words.back().empty() && isBreak(c) != isBreak(words.back().back())) words.emplace_back();
    words.back() += c;
  }
  return words;
}

// What the shell offers at the end of each line, run in `cwd`, as its output: one word a line,
// an empty line after each line's words.
Ran complete(const std::string& shell, const std::vector<std::string>& lines,
             const std::string& cwd) {
  // HOME and XDG_CONFIG_HOME point at a fresh directory, so the shells and kiv see an empty
  // configuration.
  TempDir home("kiv-docs-home");
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path()},
                                                       {"XDG_CONFIG_HOME", home.path()}};
  if (shell == "zsh") {
    // zsh is run once with the script path and every line, under one 60-second limit. bash and
    // fish get one 20-second process per line.
    std::vector<std::string> argv{"timeout", "60",        "zsh",
                                  "-f",      ZSH_HARNESS, kCompletionDir + "/_kiv"};
    argv.insert(argv.end(), lines.begin(), lines.end());
    return run(argv, cwd, env);
  }
  // all.status stays 0 unless some line's run fails. It then holds the last failing status.
  Ran all{.status = 0};
  for (const std::string& line : lines) {
    Ran r;
    if (shell == "bash") {
      std::vector<std::string> words = bashWords(line);
      // The trailing "bash" becomes $0, so "$@" is exactly the words. COMP_CWORD indexes the last
      // word, and COMP_POINT sits at the end of the line. _kiv fills COMPREPLY, which is printed
      // one word a line.
      std::vector<std::string> argv{
          "timeout",
          "20",
          "bash",
          "--norc",
          "--noprofile",
          "-c",
          "source \"$KIV_SCRIPT\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && "
          "COMP_LINE=$KIV_LINE && COMP_POINT=${#COMP_LINE} && _kiv && "
          "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
          "bash"};
      argv.insert(argv.end(), words.begin(), words.end());
      auto lineEnv = env;
      lineEnv.emplace_back("KIV_SCRIPT", kCompletionDir + "/kiv.bash");
      // The script path and the line reach bash through the environment, so neither needs quoting
      // inside the -c text.
      lineEnv.emplace_back("KIV_LINE", line);
      r = run(argv, cwd, lineEnv);
    } else {
      // Found where fish looks for a command's completions, as the package installs it. Fish
      // loads them only for a command on PATH.
      TempDir dir("kiv-docs-fish");
      // Each line gets a fresh directory holding only kiv.fish, and fish_complete_path is set to
      // that directory alone.
      std::filesystem::copy_file(kCompletionDir + "/kiv.fish", dir.path() + "/kiv.fish");
      const char* path = std::getenv("PATH");
      auto lineEnv = env;
      // KIV_BINARY's directory is placed first on PATH so fish finds kiv. When PATH is unset, the
      // fallback is /usr/bin:/bin.
      lineEnv.emplace_back("PATH", std::filesystem::path(KIV_BINARY).parent_path().string() + ":" +
                                       (path != nullptr ? path : "/usr/bin:/bin"));
      lineEnv.emplace_back("KIV_LINE", line);
      r = run({"timeout", "20", "fish", "--no-config", "-c",
               "set fish_complete_path " + dir.path() + "; complete -C $KIV_LINE"},
              cwd, lineEnv);
    }
    if (r.status != 0) all.status = r.status;
    // Each line's output is followed by one more newline, which gives the empty separator line. A
    // line with no offers contributes just that empty line.
    all.out += r.out + "\n";
    all.err += r.err;
  }
  return all;
}

// Each line's offered words, without fish's descriptions, a directory's trailing "/" or an
// option prefix such as "--resolve=".
std::vector<std::set<std::string>> offered(const std::string& out) {
  // Each empty line closes the current set and opens the next, so n lines leave n+1 sets, and the
  // last one is dropped. "status\n\n\n" gives {status}, {}.
  std::vector<std::set<std::string>> result(1);
  for (std::string w : lines(out)) {
    if (w.empty()) {
      result.emplace_back();
      continue;
    }
    // This cuts fish's "word<TAB>description"; words from the other shells have no tab and pass
    // unchanged.
    w = w.substr(0, w.find('\t'));
    // Only words starting with "-" lose their prefix: "--resolve=keep-theirs" becomes
    // "keep-theirs".
    if (w.starts_with("-") && w.find('=') != std::string::npos) w.erase(0, w.find('=') + 1);
    // A lone "/" is kept as it is.
    if (w.size() > 1 && w.back() == '/') w.pop_back();
    result.back().insert(w);
  }
  result.pop_back();  // after the last line's empty line
  return result;
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const auto& c : cmd::AllCommands()) names.push_back(c.Name());
  return names;
}

const cmd::Command& command(const std::string& name) {
  // The command list is built once and kept, so the returned reference stays valid. An unknown
  // name throws, which fails the test.
  static const std::vector<cmd::Command> all = cmd::AllCommands();
  for (const auto& c : all) {
    if (c.Name() == name) return c;
  }
  throw std::runtime_error("no command " + name);
}

std::vector<std::string> longFlags(const std::vector<cmd::FlagSpec>& flags) {
  std::vector<std::string> names;
  // Only long names are produced; shorthands are not included.
  for (const auto& f : flags) names.push_back("--" + f.Name);
  return names;
}

class CompletionTest : public testing::TestWithParam<std::string> {};

TEST_P(CompletionTest, ScriptLoadsWithoutError) {
  const std::string& shell = GetParam();
  Ran r;
  if (shell == "bash") {
    r = run({"bash", "--norc", "--noprofile", "-c",
             "source " + kCompletionDir + "/kiv.bash && complete -p kiv"});
    EXPECT_THAT(r.out, HasSubstr("complete -F _kiv kiv"));
  } else if (shell == "zsh") {
    // Sourced outside $fpath, the script registers itself.
    r = run({"zsh", "-f", "-c",
             "autoload -U compinit && compinit -u -D && source " + kCompletionDir +
                 "/_kiv && print -r -- $_comps[kiv]"});
    EXPECT_EQ(r.out, "_kiv\n");
  } else {
    r = run({"fish", "--no-config", "-c",
             "source " + kCompletionDir + "/kiv.fish; and complete -c kiv | count"});
    // An empty output would make stoi throw, so "0" stands in for it and the GT check fails
    // instead.
    EXPECT_GT(std::stoi(r.out.empty() ? "0" : r.out), 0);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_P(CompletionTest, CompletesCommandsFlagsAndArguments) {
  TempDir cwd("kiv-docs-cwd");
  std::filesystem::create_directory(cwd.path() + "/somedir");
  WriteFile(cwd.path() + "/somefile", "x");

  // The expected offers after "kiv sync --" are sync's own flags, the global flags and --help.
  std::vector<std::string> syncFlags = longFlags(command("sync").Flags);
  for (const auto& g : longFlags(cmd::GlobalFlags())) syncFlags.push_back(g);
  syncFlags.push_back("--help");
  struct Case {
    std::string line;
    std::vector<std::string> offered;  // each must be offered
    std::vector<std::string> not_offered;
    bool exact = false;  // nothing but `offered`
  };
  // Each line ends where the cursor is, so a trailing blank completes a new word. Lines such as
  // "kiv -s " expect no command names, because the next word is the flag's value.
  const Case cases[] = {
      {"kiv ", commandNames(), {"somedir", "--resolve"}, true},
      {"kiv st", {"status"}, {}, true},
      {"kiv -s http://127.0.0.1:8787 st", {"status"}, {}, true},
      {"kiv --server=http://127.0.0.1:8787 st", {"status"}, {}, true},
      {"kiv --json sy", {"sync"}, {}, true},
      {"kiv -s ", {}, {"status", "sync"}},
      {"kiv sync --", syncFlags, {"--remote", "--force"}},
      {"kiv status --", {"--remote", "--json", "--server", "--help"}, {"--resolve", "--dry-run"}},
      {"kiv sync --resolve ", sync::ResolveStrategyNames(), {}, true},
      {"kiv sync --resolve=keep-t", {"keep-theirs"}, {}, true},
      {"kiv --json sync --resolve keep-both ", {"somedir"}, {"somefile", "keep-both"}},
      {"kiv sync --only somefile ", {"somedir"}, {"somefile"}},
      {"kiv status ", {"somedir"}, {"somefile", "status"}},
      {"kiv -s http://127.0.0.1:8787 init s", {"somedir"}, {"somefile"}, true},
      {"kiv status somedir ", {}, {"somedir"}},
      {"kiv discard ", {"somefile"}, {}},
      {"kiv completion ", {"bash", "zsh", "fish"}, {}, true},
      {"kiv help sy", {"sync"}, {}, true},
  };
  std::vector<std::string> typed;
  for (const Case& c : cases) typed.push_back(c.line);
  // All lines are completed in one call, and got[i] is matched to cases[i] by order. That is why
  // the count is asserted first.
  Ran r = complete(GetParam(), typed, cwd.path());
  SCOPED_TRACE(r.err);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::set<std::string>> got = offered(r.out);
  ASSERT_EQ(got.size(), typed.size()) << r.out;
  for (size_t i = 0; i < typed.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("\"" + c.line + "\"");
    for (const auto& w : c.offered) EXPECT_TRUE(got[i].contains(w)) << w;
    for (const auto& w : c.not_offered) EXPECT_FALSE(got[i].contains(w)) << w;
    if (c.exact) {
      // The comparison is against a set, so the order and any duplicates in `offered` do not
      // matter.
      EXPECT_EQ(got[i], std::set<std::string>(c.offered.begin(), c.offered.end()));
    }
  }
}

// The shell name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Shells, CompletionTest, testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return info.param; });

TEST(CompletionCommandTest, PrintsTheInstalledScriptsAndRefusesOtherShells) {
  TempDir home;
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path()}};
  const std::pair<std::vector<std::string>, std::string> shells[] = {
      {{"completion"}, "kiv.bash"},
      {{"completion", "bash"}, "kiv.bash"},
      {{"completion", "zsh"}, "_kiv"},
      {{"completion", "fish"}, "kiv.fish"},
  };
  // The output must equal the installed file byte for byte. A bare "completion" prints the bash
  // script.
  for (const auto& [args, file] : shells) {
    std::vector<std::string> argv{KIV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = run(argv, home.path(), env);
    EXPECT_EQ(r.status, 0) << file;
    EXPECT_EQ(r.out, ReadFileOrEmpty(kCompletionDir + "/" + file)) << file;
  }
  // An unknown shell must exit 1 with nothing on stdout, and its error must quote the name and
  // list the accepted shells.
  Ran bad = run({KIV_BINARY, "completion", "tcsh"}, home.path(), env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("\"tcsh\""));
  EXPECT_THAT(bad.err, HasSubstr("bash, zsh, fish"));
}

// --- --version ---------------------------------------------------------------------------------

TEST(VersionFlagTest, PrintsWhatTheVersionCommandPrints) {
  TempDir home;
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path()},
                                                       {"XDG_CONFIG_HOME", home.path()}};
  struct Case {
    std::vector<std::string> flag, command;
  };
  const Case cases[] = {
      {{"--version"}, {"version"}},
      {{"--json", "--version"}, {"--json", "version"}},
      {{"--version", "--json"}, {"version", "--json"}},
      // Given with another command, it only prints the version: sync would fail here, unbound.
      {{"sync", "--version"}, {"version"}},
      {{"-s", "http://127.0.0.1:1", "--version"}, {"version"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a{KIV_BINARY}, b{KIV_BINARY};
    a.insert(a.end(), c.flag.begin(), c.flag.end());
    b.insert(b.end(), c.command.begin(), c.command.end());
    // Both runs share the same home and environment, so any difference in status, stdout or stderr
    // comes from how the version was asked for.
    Ran flag = run(a, home.path(), env), version = run(b, home.path(), env);
    SCOPED_TRACE(c.flag.front());
    EXPECT_EQ(flag.status, 0);
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, HasSubstr(cmd::kVersion));
    EXPECT_EQ(flag.out, version.out);
    EXPECT_EQ(flag.err, version.err);
  }
}

// --- manual pages ------------------------------------------------------------------------------

std::vector<std::string> manPages() {
  std::vector<std::string> pages;
  std::istringstream in(KIV_MAN_PAGES);
  // KIV_MAN_PAGES is a comma-separated list of page file names such as kiv.1.
  for (std::string p; std::getline(in, p, ',');) pages.push_back(p);
  return pages;
}

// The page as plain text.
std::string render(const std::string& page) {
  // The grotty options -c, -b and -u give plain ASCII with no overstriking for bold or underline,
  // so HasSubstr can match rendered words.
  Ran r = run({"groff", "-man", "-Tascii", "-P-cbu", std::string(KIV_MAN_DIR) + "/" + page});
  // A failed render is recorded, but its output is still returned.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class ManPageTest : public testing::TestWithParam<std::string> {};

TEST_P(ManPageTest, RendersWithoutWarningsAndHasEverySection) {
  const std::string path = std::string(KIV_MAN_DIR) + "/" + GetParam();
  // -ww turns on every warning and -z discards the output, so any warning lands on stderr and
  // fails the check below.
  Ran groff = run({"groff", "-man", "-Tutf8", "-ww", "-z", path});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
  TempDir home;
  // The MANPAGER and PAGER settings keep man from waiting on a pager, and MANWIDTH fixes the line
  // width.
  Ran man = run({"man", "-l", path}, ".",
                {{"HOME", home.path()}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}});
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.err, "");
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                              "ENVIRONMENT", "FILES", "SEE ALSO"}) {
    // Matching "\n" + name + "\n" requires each section heading to stand on a line of its own.
    EXPECT_THAT(man.out, HasSubstr(std::string("\n") + section + "\n")) << section;
  }
  // The installed copy: the same page, compressed without a name or time stamp.
  Ran unzipped = run({"gzip", "-dc", path + ".gz"});
  EXPECT_EQ(unzipped.status, 0);
  EXPECT_EQ(unzipped.out, ReadFileOrEmpty(path));
  std::string gz = ReadFileOrEmpty(path + ".gz");
  ASSERT_GE(gz.size(), 10u);
  // In the gzip header, byte 3 holds the flags and bytes 4 to 7 the modification time. All zero
  // means no stored name and no time stamp; the header is 10 bytes long.
  EXPECT_EQ(gz.substr(3, 5), std::string("\0\0\0\0\0", 5)) << "flags and time stamp";
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPageTest, testing::ValuesIn(manPages()), [](const auto& info) {
  std::string name = info.param;
  // Test names accept only letters, digits and '_', so "kiv-server.8" becomes "kiv_server_8".
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
  return name;
});

TEST(KivManPageTest, ListsEveryCommandFlagValueAndExitStatus) {
  const std::string text = render("kiv.1");
  for (const auto& c : cmd::AllCommands()) {
    // Placeholders are set in italics, without angle brackets.
    std::string use = "kiv " + c.Use;
    // useLine drops the angle brackets and sets the word in italics, which renders as plain text
    // here. Stripping them from Use makes the two match.
    std::erase_if(use, [](char ch) { return ch == '<' || ch == '>'; });
    EXPECT_THAT(text, HasSubstr(use)) << use;
    EXPECT_THAT(text, HasSubstr(c.Short)) << c.Name();
    for (const auto& f : c.Flags) {
      EXPECT_THAT(text, HasSubstr("--" + f.Name)) << c.Name();
      for (const auto& v : f.Values) EXPECT_THAT(text, HasSubstr(v)) << f.Name;
    }
  }
  for (const auto& f : cmd::GlobalFlags()) {
    EXPECT_THAT(text, HasSubstr("--" + f.Name));
    if (f.Shorthand != 0) {
      // This matches flagTag's "-s, --server" form.
      EXPECT_THAT(text, HasSubstr(std::string{'-', f.Shorthand} + ", --" + f.Name));
    }
  }
  for (const char* status : {"Success", "Failure", "Not signed in", "could not be reached",
                             "Interrupted", "KIV_SERVER"}) {
    EXPECT_THAT(text, HasSubstr(status));
  }
}

TEST(ServerManPageTest, ListsEveryOption) {
  // The options are defined by the same call mangen uses, so the test checks the definitions the
  // page was built from.
  CLI::App app;
  server::CommandLine line;
  server::DefineCommandLine(app, line);
  const std::string text = render("kiv-server.8");
  size_t options = 0;
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& l : opt->get_lnames()) {
      EXPECT_THAT(text, HasSubstr("--" + l));
      ++options;
    }
    if (!opt->get_default_str().empty()) {
      EXPECT_THAT(text, HasSubstr(opt->get_default_str()));
    }
  }
  // Each long name is counted, so an option with two long names counts twice.
  EXPECT_GE(options, 8u) << "--help and the seven server options";
}

TEST(TrayManPageTest, ShowsTheCommandLineRecord) {
  const std::vector<std::string> pages = manPages();
  // The page list comes from the build, so a build without KivTray skips this test rather than
  // failing it.
  if (std::find(pages.begin(), pages.end(), "KivTray.1") == pages.end()) {
    GTEST_SKIP() << "KivTray is not built";
  }
  namespace line = tray::commandline;
  const std::string text = render("KivTray.1");
  EXPECT_THAT(text, HasSubstr(std::string(line::kProgram) + " " + std::string(line::kSynopsis)));
  auto expectNames = [&text](const auto& items) {
    for (const auto& item : items) EXPECT_THAT(text, HasSubstr(std::string(item.Name)));
  };
  expectNames(line::kArguments);
  expectNames(line::kEnvironment);
  expectNames(line::kFiles);
}

}  // namespace
}  // namespace kiv::docs
