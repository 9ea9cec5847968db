/*
 * Checks IsValidUTF8 over a table of boundary code points, overlong forms, surrogates and
 * truncated sequences. It also checks DecodeUTF8's result fields and how ToValidUTF8 replaces bad
 * bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// The edge cases both the client (file names) and the server (paths, addresses) rely on.
TEST(UTF8Test, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // A string with no bytes is valid because the walk never decodes. An embedded NUL is valid
  // because 0 is below 0x80 and decodes as itself.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain.txt", true},
      {"nul is a character", std::string("a\0b", 3), true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x93\xB7", true},
      {"lowest three byte", "\xE0\xA0\x80", true},
      {"below surrogates", "\xED\x9F\xBF", true},
      {"above surrogates", "\xEE\x80\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"invalid byte", "bad\xFF", false},
      {"overlong two byte", "\xC0\xAF", false},
      {"overlong two byte C1", "\xC1\xBF", false},
      {"overlong three byte", "\xE0\x9F\xBF", false},
      {"overlong four byte", "\xF0\x8F\xBF\xBF", false},
      {"first surrogate", "\xED\xA0\x80", false},
      {"last surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F8", "\xF8\x88\x80\x80\x80", false},
      {"truncated two byte", "\xC3", false},
      {"truncated three byte", "\xE2\x82", false},
      {"truncated four byte", "\xF0\x9F\x93", false},
      {"continuation missing mid-string", "\xE2\x82x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.bytes), c.valid) << c.name;
  }
}

TEST(UTF8Test, DecodeAndReplace) {
  UTF8Char euro = DecodeUTF8("x\xE2\x82\xAC", 1);
  EXPECT_TRUE(euro.Valid);
  EXPECT_EQ(euro.CodePoint, U'\u20AC');
  EXPECT_EQ(euro.Length, 3u);
  // An invalid sequence consumes one byte, so decoding resumes right after its lead.
  UTF8Char bad = DecodeUTF8("\xE2\x82x", 0);
  EXPECT_FALSE(bad.Valid);
  EXPECT_EQ(bad.CodePoint, U'\uFFFD');
  EXPECT_EQ(bad.Length, 1u);
  // Decoding at the end returns the default UTF8Char, whose Length of 0 is how a caller tells the
  // end from an invalid byte, which always has Length 1.
  EXPECT_EQ(DecodeUTF8("ab", 2).Length, 0u);

  EXPECT_EQ(ToValidUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
  // Both bytes of the broken sequence are replaced. The lead fails on 'z' and consumes one byte,
  // then the continuation byte alone fails as a lead.
  EXPECT_EQ(ToValidUTF8("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  // A surrogate gives three replacements: the lead fails the surrogate range check, then each of
  // the two remaining bytes fails as a lone continuation.
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kiv
