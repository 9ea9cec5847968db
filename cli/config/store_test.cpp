/*
 * Tests how the directory is resolved from the environment, and the config.json store. It covers
 * modes under a zero umask, key order and omission when encoding, dropping of unknown keys, load
 * failures, clearing, and the atomic write's cleanup on success and on failure. The fixture points
 * XDG_CONFIG_HOME and HOME into a scratch directory and sets the umask to 0, so any private mode
 * seen comes from the code, not from the mask. The token functions share the directory lookup and
 * are checked here for the same failures.
 */
#include "config/store.h"

#include <gtest/gtest.h>

#include "config/config_test_env.h"
#include "config/token.h"

namespace kiv::config {
namespace {

using testing::ConfigDirTest;
using testing::ScopedEnv;
using testsupport::FileMode;
using testsupport::ReadFileOrEmpty;
using testsupport::WriteFile;

CLIConfig emailOnly(std::string email) {
  CLIConfig cfg;
  cfg.Email = std::move(email);
  return cfg;
}

TEST(ConfigDirResolutionTest, PrefersXdgThenHome) {
  struct Case {
    // std::nullopt unsets a variable, while "" sets it to empty, which ConfigDir treats as unset.
    std::optional<std::string> xdg, home, want;
  } cases[] = {
      {"/x/cfg", "/h", "/x/cfg/kiv"},
      {"", "/h", "/h/.config/kiv"},
      {std::nullopt, "/h", "/h/.config/kiv"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // ScopedEnv restores each variable at the end of the iteration, so one case's environment does
    // not carry into the next.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = ConfigDir();
    if (c.want) {
      ASSERT_TRUE(dir) << dir.error().Message();
      EXPECT_EQ(*dir, *c.want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}

TEST(ConfigDirResolutionTest, EveryOperationFailsWithoutABase) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const std::string want = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  EXPECT_EQ(LoadCLIConfig().error().Message(), want);
  // Each operation resolves ConfigDir() first, so it returns that error unchanged before touching
  // any file.
  EXPECT_EQ(SaveCLIConfig({}).error().Message(), want);
  EXPECT_EQ(ClearCLIConfig().error().Message(), want);
  EXPECT_EQ(LoadToken().error().Message(), want);
  EXPECT_EQ(SaveToken("t").error().Message(), want);
  EXPECT_EQ(ClearToken().error().Message(), want);
}

TEST_F(ConfigDirTest, SaveCreatesPrivateDirsAndFileUnderOpenUmask) {
  ASSERT_TRUE(SaveCLIConfig(emailOnly("a@b.c")));
  // With umask 0 nothing narrows the mode, so 0700 comes from the code, for the missing parent as
  // well as the kiv directory.
  EXPECT_EQ(FileMode(root_ + "/xdg"), 0700u);  // missing parents are made too
  EXPECT_EQ(FileMode(Dir()), 0700u);
  EXPECT_EQ(FileMode(Dir() + "/config.json"), 0600u);
  // Only the non-empty email is written, with two-space indentation and no trailing newline.
  EXPECT_EQ(ReadFileOrEmpty(Dir() + "/config.json"), "{\n  \"email\": \"a@b.c\"\n}");
  // No temporary file remains after a successful save.
  EXPECT_EQ(TempFiles(Dir()), 0);
}

TEST_F(ConfigDirTest, ExistingDirectoryKeepsItsMode) {
  std::filesystem::create_directories(Dir());
  chmod(Dir().c_str(), 0755);
  ASSERT_TRUE(SaveCLIConfig({}));
  EXPECT_EQ(FileMode(Dir()), 0755u);
}

TEST_F(ConfigDirTest, EncodingKeepsKeyOrderAndLeavesOutEmpties) {
  struct Case {
    CLIConfig cfg;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{"https://s", "/f", "e@x"},
       "{\n  \"server_url\": \"https://s\",\n  \"folder_path\": \"/f\",\n  \"email\": \"e@x\"\n}"},
      {{"https://s", "", "e@x"}, "{\n  \"server_url\": \"https://s\",\n  \"email\": \"e@x\"\n}"},
  };
  // Each case is saved and loaded back, so encoding and decoding must agree field by field,
  // including empty fields that were left out of the file.
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveCLIConfig(c.cfg));
    EXPECT_EQ(ReadFileOrEmpty(Dir() + "/config.json"), c.want);
    auto back = LoadCLIConfig();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ServerURL, c.cfg.ServerURL);
    EXPECT_EQ(back->FolderPath, c.cfg.FolderPath);
    EXPECT_EQ(back->Email, c.cfg.Email);
  }
}

TEST_F(ConfigDirTest, RewriteKeepsKnownKeysAndDropsUnknownOnes) {
  WriteFile(
      Dir() + "/config.json",
      R"({"theme": "dark", "folder_path": "/f", "server_url": "https://s", "extra": {"a": 1}})");
  auto cfg = LoadCLIConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->Email = "new@x";
  ASSERT_TRUE(SaveCLIConfig(*cfg));
  // server_url and folder_path come out in the encoder's order, not the file's. theme and extra
  // are gone because only the three known keys are read.
  EXPECT_EQ(ReadFileOrEmpty(Dir() + "/config.json"),
            "{\n  \"server_url\": \"https://s\",\n  \"folder_path\": \"/f\",\n"
            "  \"email\": \"new@x\"\n}");
}

TEST_F(ConfigDirTest, LoadMissingIsEmptyButBadContentFails) {
  auto missing = LoadCLIConfig();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Email, "");
  // Broken JSON, a non-string member and a top-level array each fail rather than load as empty.
  for (const char* bad : {"{not json", R"({"email": 5})", "[1]"}) {
    WriteFile(Dir() + "/config.json", bad);
    EXPECT_FALSE(LoadCLIConfig()) << bad;
  }
  std::filesystem::remove(Dir() + "/config.json");
  // A directory at the file's path makes the read fail with an error other than not-exist, so the
  // empty-record case does not apply.
  std::filesystem::create_directories(Dir() + "/config.json");  // exists but cannot be read
  auto unreadable = LoadCLIConfig();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().IsNotExist());
}

TEST_F(ConfigDirTest, ClearRemovesFileAndToleratesAbsence) {
  // removeIfExists treats the missing file as success even when its directory is missing too.
  EXPECT_TRUE(ClearCLIConfig());  // neither the file nor the directory exists
  ASSERT_TRUE(SaveCLIConfig(emailOnly("a@b.c")));
  ASSERT_TRUE(ClearCLIConfig());
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/config.json"));
  EXPECT_TRUE(ClearCLIConfig());
}

TEST_F(ConfigDirTest, AtomicWriteReplacesAndAppliesPermissions) {
  std::filesystem::create_directories(Dir());
  const std::string target = Dir() + "/f";
  WriteFile(target, "old content that is longer");
  // The new content arrives as the renamed temporary file, so the old 0644 does not carry over and
  // the mode becomes perm.
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(target, "new", 0600));
  EXPECT_EQ(ReadFileOrEmpty(target), "new");
  EXPECT_EQ(FileMode(target), 0600u);
  // A perm wider than 0600 is reached only through the chmod, since the file is created with perm
  // & 0600.
  ASSERT_TRUE(writeFileAtomic(target, "x", 0640));
  EXPECT_EQ(FileMode(target), 0640u);
  EXPECT_EQ(TempFiles(Dir()), 0);
}

TEST_F(ConfigDirTest, FailedAtomicWriteLeavesOldTargetAndNoTempFile) {
  // A non-empty directory in the target's place makes the final rename fail.
  const std::string target = Dir() + "/config.json";
  // Writing a file inside config.json turns that path into a non-empty directory.
  WriteFile(target + "/keep", "kept");
  auto s = SaveCLIConfig(emailOnly("a@b.c"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("rename ")) << s.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(target + "/keep"), "kept");
  // The guard unlinked the temporary file even though the rename failed.
  EXPECT_EQ(TempFiles(Dir()), 0);

  // The temporary file cannot even be created when the directory is missing.
  EXPECT_FALSE(writeFileAtomic(root_ + "/nowhere/f", "x", 0600));
}

TEST_F(ConfigDirTest, SaveFailsWhenDirectoryPathIsAFile) {
  // A file where the xdg directory belongs makes MkdirAll fail, for the config and the token
  // alike.
  WriteFile(root_ + "/xdg", "not a directory");
  EXPECT_FALSE(SaveCLIConfig(emailOnly("a@b.c")));
  EXPECT_FALSE(SaveToken("t"));
}

}  // namespace
}  // namespace kiv::config
