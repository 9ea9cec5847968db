/*
 * Table-driven checks of the naming rules in rules.h: path validation, usernames, slug derivation
 * and numbering, effective visibility, e-mail addresses and SHA-256 hex. Each expectation streams
 * its input, so a failing case names itself.
 */
#include "server/rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::server {
namespace {

TEST(RulesTest, ValidatePath) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The 1024/1025 pair pins the path length limit at exactly 1024 bytes. The embedded NUL case is
  // built with an explicit length so the string keeps its third byte.
  const Case cases[] = {
      {"a.txt", true},
      {"dir/sub/file name.md", true},
      {"_drafts/~x/.hidden", true},
      {"caf\xC3\xA9/\xF0\x9F\x93\xB7.jpg", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {"/abs.txt", false},
      {"dir/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"bad\xFF.txt", false},
      {"overlong\xC0\xAF", false},
      {"surrogate\xED\xA0\x80", false},
      {"truncated\xE2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidatePath(c.path).has_value(), c.ok) << "path: " << c.path;
  }
}

TEST(RulesTest, Usernames) {
  // "abcdefghijklmnop" is 16 characters, the longest allowed; its 17-character extension is in the
  // bad list.
  for (std::string ok : {"abc", "a-b_c", "user2024", "abcdefghijklmnop", "a1_b2-c3"}) {
    EXPECT_TRUE(IsValidUsername(ok)) << ok;
  }
  // The non-ASCII entry is written as two literals because a hex escape consumes every following
  // hex digit, and b and c are hex digits.
  for (std::string bad : {"ab", "abcdefghijklmnopq", "-abc", "abc-", "_abc", "abc_", "a--b", "a__b",
                          "a-_b", "Abc", "ab c", "ab.c",
                          "\xC3\xA4"
                          "bc",
                          ""}) {
    EXPECT_FALSE(IsValidUsername(bad)) << bad;
  }
}

TEST(RulesTest, SlugsFromDisplayNames) {
  struct Case {
    std::string name, slug;
  };
  // The last case shows a derived slug is cut to 48 characters even though a valid slug may have
  // 64.
  const Case cases[] = {
      {"My Photos", "my-photos"},
      {"  Trip, 2024!  ", "trip-2024"},
      {"caf\xC3\xA9 notes", "caf-notes"},
      {"---", "repo"},
      {"", "repo"},
      {std::string(80, 'x'), std::string(48, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveSlug(c.name), c.slug) << c.name;
    EXPECT_TRUE(IsValidSlug(DeriveSlug(c.name))) << c.name;
  }
  EXPECT_EQ(SlugCandidate("photos", 1), "photos");
  EXPECT_EQ(SlugCandidate("photos", 3), "photos-3");
  // The base is 65 characters; with the 3-character suffix "-12" it is cut to 61, so the result
  // has exactly 64, the most a slug may have.
  std::string longest = SlugCandidate(std::string(63, 'a') + "-b", 12);
  EXPECT_EQ(longest, std::string(61, 'a') + "-12");
  EXPECT_TRUE(IsValidSlug(longest));
  for (const std::string& bad :
       std::vector<std::string>{"", "-a", "a-", "A", "a b", "a_b", std::string(65, 'a')}) {
    EXPECT_FALSE(IsValidSlug(bad)) << bad;
  }
}

TEST(RulesTest, EffectiveVisibilityIsStricterOfStoredAndPath) {
  EXPECT_EQ(EffectiveVisibility("a/b.png", Visibility::kPublic), Visibility::kPublic);
  EXPECT_EQ(EffectiveVisibility("_drafts/a.png", Visibility::kPublic), Visibility::kPrivate);
  // Both path markers appear here; the private one wins because it is the stricter.
  EXPECT_EQ(EffectiveVisibility("~x/_b.png", Visibility::kPublic), Visibility::kPrivate);
  EXPECT_EQ(EffectiveVisibility("~x/a.png", Visibility::kPublic), Visibility::kUnlisted);
  EXPECT_EQ(EffectiveVisibility("a.png", Visibility::kPrivate), Visibility::kPrivate);
  EXPECT_EQ(EffectiveVisibility("a.png", Visibility::kUnlisted), Visibility::kUnlisted);
}

TEST(RulesTest, EmailsAndHashes) {
  EXPECT_TRUE(IsValidEmail("someone@example.org"));
  // The last address carries a newline, a control character, so it fails.
  for (std::string bad : {"", "noat", "@x.org", "a@", "a@b@c", "a b@x.org", "a@x.org\nX: y"}) {
    EXPECT_FALSE(IsValidEmail(bad)) << bad;
  }
  EXPECT_TRUE(IsSHA256Hex(std::string(64, 'a')));
  EXPECT_FALSE(IsSHA256Hex(std::string(64, 'A')));
  EXPECT_FALSE(IsSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(IsSHA256Hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace kiv::server
