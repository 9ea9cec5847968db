/*
 * Table-driven tests build a matcher from a list of ignore lines and check one path against an
 * expected answer, exercising parsing, pattern order and glob rules end to end. runCases drives
 * three tables: line parsing with last-match-wins order, globs and sets, and "**" placement. A
 * randomized test then checks plain glob patterns against the C library's fnmatch. Each case gets
 * its own matcher, so no table depends on another.
 */
#include "sync/ignore.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kiv::sync {
namespace {

struct Case {
  std::vector<std::string> lines;
  std::string path;
  // Chooses MatchDir over Match, which is the only way a pattern with a trailing "/" can apply.
  bool isDir;
  bool want;
};

// Uses EXPECT rather than ASSERT, so every failing case in a table is reported, not just the
// first.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    IgnoreMatcher m = NewIgnoreMatcher(c.lines);
    bool got = c.isDir ? m.MatchDir(c.path) : m.Match(c.path);
    std::string lines;
    // Brackets around each line keep leading and trailing blanks visible, since trimming is part
    // of what is tested.
    for (const std::string& l : c.lines) lines += "[" + l + "]";
    EXPECT_EQ(got, c.want) << lines << " path=" << c.path << " dir=" << c.isDir;
  }
}

TEST(IgnoreTest, ParsingAndOrder) {
  runCases({
      {{}, "a.txt", false, false},
      {{"", "   ", "\t", "# a.txt"}, "# a.txt", false, false},
      {{"  *.log\t"}, "a/x.log", false, true},
      {{"\u00a0*.log\u3000"}, "x.log", false, true},  // Unicode blanks trim too
      {{"*.txt", "!keep.txt"}, "keep.txt", false, false},
      {{"*.txt", "!keep.txt"}, "other.txt", false, true},
      {{"!keep.txt", "*.txt"}, "keep.txt", false, true},
      {{"*", "!#keep"}, "#keep", false, false},  // "#" after "!" is literal
      {{"*", "! keep"}, "keep", false, true},    // the blank stays in the pattern
      {{"*", "!"}, "x", false, true},            // empty pattern never matches
      {{"/"}, "x", true, false},
      {{"logs/"}, "logs", true, true},
      {{"logs/"}, "a/b/logs", true, true},
      {{"logs/"}, "logs", false, false},  // a file named logs stays
      {{"logs"}, "logs", false, true},
      {{"/tmp"}, "tmp", true, false},
      {{"/tmp"}, "tmp", false, false},
      {{"tmp"}, "a/b/tmp", true, true},
      {{"docs\\*.md"}, "docs/a.md", false, true},
      {{"docs/*.md"}, "docs\\a.md", false, true},
  });
}

// A reversed range such as "[z-a]" holds no character, and a malformed set makes the whole pattern
// match nothing.
TEST(IgnoreTest, Glob) {
  runCases({
      {{"docs/*.md"}, "docs/a.md", false, true},
      {{"docs/*.md"}, "x/docs/a.md", false, false},
      {{"docs/*.md"}, "docs/sub/a.md", false, false},
      {{"a/*"}, "a/b/c", false, false},
      {{"*a*b*c"}, "xaybzc", false, true},
      {{"*a*b*c"}, "xaybzcd", false, false},
      {{"*x"}, "xyx", false, true},
      {{"?.txt"}, "\u00e9.txt", false, true},  // "?" is one character, not one byte
      {{"?.txt"}, "ab.txt", false, false},
      {{"a?b"}, "a/b", false, false},
      {{"a/?"}, "a/", false, false},
      {{"*.[ch]"}, "x.h", false, true},
      {{"*.[ch]"}, "x.o", false, false},
      {{"[^a]b"}, "cb", false, true},
      {{"[^a]b"}, "ab", false, false},
      {{"[a-c]x"}, "bx", false, true},
      {{"[z-a]"}, "m", false, false},
      {{"[\u00e0-\u00fc]"}, "\u00e9", false, true},
      {{"[^\u00e9]"}, "\u00e9", false, false},
      {{"x[]a]"}, "x]", false, false},  // malformed: "]" cannot open a set
      {{"[a-]"}, "a", false, false},
      {{"[abc"}, "[abc", false, false},
      {{"*.[ch"}, "x.c", false, false},
      {{"a["}, "a[", false, false},
  });
}

TEST(IgnoreTest, Doublestar) {
  runCases({
      {{"**"}, "x", false, false},
      {{"**"}, "a/b", true, false},
      {{"**.log"}, "x.log", false, false},
      {{"a**b"}, "ab", false, false},
      {{"**/*.tmp"}, "x.tmp", false, true},
      {{"**/*.tmp"}, "a/b/x.tmp", false, true},
      {{"**/cache/*"}, "cache/x", false, true},
      {{"**/cache/*"}, "a/b/cache/x", false, true},
      {{"**/cache/*"}, "a/cache/x/y", false, false},
      {{"**/cache/*"}, "cache", true, false},
      {{"build/**"}, "build", true, true},
      {{"build/**"}, "build/x/y", false, true},
      {{"build/**"}, "buildx", false, false},
      {{"b*/**"}, "bx/y", false, false},  // the prefix is literal
      {{"**/b/**"}, "b", true, true},
      {{"**/b/**"}, "b/x", false, true},
      {{"**/b/**"}, "a/b/x", false, true},
      {{"**/b/**"}, "ab/x", false, false},
      {{"a/**/b/**"}, "a/x/b/c", false, false},
      {{"a/**/b/**"}, "a/b/c", false, false},
      {{"a/**/b/**"}, "a/**/b/c", false, true},
      {{"docs/**/*.md"}, "docs/a.md", false, true},
      {{"docs/**/*.md"}, "docs/x/y/a.md", false, true},
      {{"docs/**/*.md"}, "docsx/a.md", false, false},
      {{"docs/**/*.md"}, "other/docs/a.md", false, false},
      {{"docs/**/*"}, "docs", true, true},
      {{"d*/**/x"}, "docs/x", false, false},
      {{"a/**/b/**/c"}, "a/x/b/y/c", false, true},
  });
}

// Random star, "?" and set patterns must agree with the C library's pathname matching, which
// follows the same rules for this subset.
TEST(IgnoreTest, GlobAgreesWithFnmatch) {
  // The fixed seed makes every run generate the same 5000 patterns, so a reported mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> atoms = {"a", "b", "/", "*", "?", "[ab]"};
  const std::vector<std::string> parts = {"a", "b", "ab", "ba", "bab"};
  for (int i = 0; i < 5000; ++i) {
    std::string pattern;
    for (size_t n = 1 + rng() % 6; n > 0; --n) pattern += atoms[rng() % atoms.size()];
    // Patterns containing "**" are skipped, because the matcher sends them down its separate
    // doublestar path.
    if (pattern.find("**") != std::string::npos) continue;
    std::string path = parts[rng() % parts.size()];
    for (size_t n = rng() % 3; n > 0; --n) path += "/" + parts[rng() % parts.size()];
    // A pattern without "/" is tested against the last path component, mirroring the matcher's
    // base-name rule.
    std::string target =
        pattern.find('/') == std::string::npos ? path.substr(path.rfind('/') + 1) : path;
    // FNM_PATHNAME keeps "*" and "?" from matching "/". FNM_NOESCAPE matches the matcher, which
    // has no escape character.
    bool want = fnmatch(pattern.c_str(), target.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0;
    ASSERT_EQ(NewIgnoreMatcher({pattern}).Match(path), want) << pattern << " vs " << path;
  }
}

}  // namespace
}  // namespace kiv::sync
