/*
 * Checks the token file in the directory that ConfigDirTest provides through Dir(): trimming on
 * load, an empty result for a missing file, an error for an unreadable path, private modes and
 * replacement on save, and clearing that accepts absence. The tests call the overloads without a
 * directory yet inspect Dir(), so they rely on the fixture making ConfigDir() resolve there.
 */
#include "config/token.h"

#include <gtest/gtest.h>

#include "config/config_test_env.h"

namespace kiv::config {
namespace {

using testsupport::FileMode;
using testsupport::ReadFileOrEmpty;
using testsupport::WriteFile;
using TokenTest = testing::ConfigDirTest;

TEST_F(TokenTest, LoadTrimsSurroundingWhiteSpace) {
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"tok-123\n", "tok-123"},
      {"  tok-123  ", "tok-123"},
      {"\r\n\ttok 123\t\r\n", "tok 123"},
      {" \n\t ", ""},  // only white space: signed out
      {"", ""},
  };
  // Each case overwrites the same file, so every case is loaded independently of the one before.
  for (const auto& c : cases) {
    WriteFile(Dir() + "/auth_token", c.stored);
    auto tok = LoadToken();
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ(*tok, c.want) << "stored: " << c.stored;
  }
}

TEST_F(TokenTest, MissingTokenIsEmptyWithoutError) {
  auto tok = LoadToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "");
}

TEST_F(TokenTest, UnreadableTokenIsAnError) {
  // A directory at the token path makes the read fail with an error other than not-exist, so
  // LoadToken must report it instead of returning "".
  std::filesystem::create_directories(Dir() + "/auth_token");
  EXPECT_FALSE(LoadToken());
}

TEST_F(TokenTest, SaveWritesExactBytesPrivately) {
  ASSERT_TRUE(SaveToken("abc.def"));
  EXPECT_EQ(ReadFileOrEmpty(Dir() + "/auth_token"), "abc.def");
  EXPECT_EQ(FileMode(Dir() + "/auth_token"), 0600u);
  EXPECT_EQ(FileMode(Dir()), 0700u);
  // The atomic write must leave no extra file behind that TempFiles would count.
  EXPECT_EQ(TempFiles(Dir()), 0);
  ASSERT_TRUE(SaveToken("second"));
  EXPECT_EQ(*LoadToken(), "second");
}

TEST_F(TokenTest, ClearRemovesTokenAndToleratesAbsence) {
  // Clearing must already succeed before any token exists.
  EXPECT_TRUE(ClearToken());
  ASSERT_TRUE(SaveToken("abc"));
  ASSERT_TRUE(ClearToken());
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/auth_token"));
  EXPECT_TRUE(ClearToken());
  EXPECT_EQ(*LoadToken(), "");
}

}  // namespace
}  // namespace kiv::config
