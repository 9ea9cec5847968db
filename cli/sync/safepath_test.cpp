/*
 * Checks IsSafeRelativePath on a table of strings, and IsSafeLocalTarget on a real tree with
 * directory and file links that point out of the folder.
 */
#include "sync/safepath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;

TEST(SafePathTest, RelativePaths) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"ok/x.txt", true},
      {"x.txt", true},
      {"_private/~a b/c..d", true},  // dots inside a name are fine
      {"", false},
      {"../escape.txt", false},
      {"a/../../b", false},
      {"..", false},
      {".kiv/config", false},
      {"a/.hidden", false},
      {"a/./b", false},
      {"a//b", false},
      {"/abs", false},
      {"a/", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;
  }
}

TEST(SafePathTest, LocalTargets) {
  testsupport::TempDir tmp("kiv-safepath");
  const std::string base = tmp.path(), root = base + "/repo", outside = base + "/outside";
  fs::create_directories(root + "/real/sub");
  fs::create_directories(outside);
  std::ofstream(root + "/file") << "x";
  fs::create_directory_symlink(outside, root + "/link");
  fs::create_directory_symlink(outside, root + "/real/sub/deep");
  // A link whose target does not exist still makes the path unsafe, since lstat finds the link
  // itself.
  fs::create_symlink(outside + "/t", root + "/real/alias.txt");

  struct Case {
    const char* path;
    bool safe;
  };
  // "link/missing/x.txt" fails because the link is met before the missing part; "../repo/new.txt"
  // fails the relative check even though it would land back inside root.
  const Case cases[] = {
      {"new.txt", true},
      {"real/sub/new.txt", true},
      {"missing/dir/x.txt", true},  // will be created as real directories
      {"file/x.txt", true},         // cannot be created; nothing to follow either
      {"link", false},
      {"link/x.txt", false},
      {"link/missing/x.txt", false},
      {"real/sub/deep/x.txt", false},
      {"real/alias.txt", false},
      {"../repo/new.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeLocalTarget(root, c.path), c.safe) << c.path;
  }
}

}  // namespace
}  // namespace kiv::sync
