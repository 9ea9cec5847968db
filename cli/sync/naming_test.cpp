/*
 * Table tests for the path rules in naming.h, plus file-system tests for the conflict-name search
 * and MoveAside. ConflictNameTest gives each test its own temporary directory as the folder.
 */
#include "sync/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace kiv::sync {
namespace {

TEST(NamingTest, FileVisibility) {
  struct Case {
    const char* path;
    Visibility want;
  };
  // "~x/_b.png" shows that "_" wins over "~"; "photo.JPG" shows that the case of the extension
  // does not matter.
  const Case cases[] = {
      {"photo.JPG", Visibility::Public},
      {"photos/a.JPG", Visibility::Public},
      {"notes/readme.md", Visibility::Public},
      {"photo", Visibility::Unlisted},
      {"data.csv", Visibility::Unlisted},
      {"notes.docx", Visibility::Unlisted},
      {"~x/a.png", Visibility::Unlisted},
      {"a/~b.png", Visibility::Unlisted},
      {"_kiv.yml", Visibility::Private},
      {"_drafts/a.png", Visibility::Private},
      {"~x/_b.png", Visibility::Private},
      {"a\\_b\\c.png", Visibility::Private},  // "\" separates components too
      {"a/b_c.png", Visibility::Public},      // "_" only counts at the start
      {"//a.png", Visibility::Public},        // empty components are skipped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileVisibility(c.path), c.want) << c.path;
  }
}

TEST(NamingTest, PathPredicates) {
  struct Case {
    const char* path;
    bool dotfile, reserved, displayable;
  };
  // archive.tar.gz is not displayable because only ".gz", after the last dot, is checked;
  // "trailing." has the extension ".".
  const Case cases[] = {
      {"a.txt", false, false, true},
      {".DS_Store", true, false, false},
      {"notes/.draft/a.md", true, false, true},
      {"a\\.hidden\\x.png", true, false, true},
      {"a//b.PDF", false, false, true},  // empty component is not a dotfile
      {"+archive/x.png", false, true, true},
      {"a/+b", false, true, false},
      {"a+b/c.svg", false, false, true},
      {"archive.tar.gz", false, false, false},
      {"dir.png/file", false, false, false},  // only the last component's extension counts
      {"movie.MoV", false, false, true},
      {"noext", false, false, false},
      {"trailing.", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDotfile(c.path), c.dotfile) << c.path;
    EXPECT_EQ(HasReservedPrefix(c.path), c.reserved) << c.path;
    EXPECT_EQ(IsDisplayableFile(c.path), c.displayable) << c.path;
  }
  EXPECT_EQ(NormalizePath("a\\b\\c"), "a/b/c");
}

TEST(NamingTest, VisibilityText) {
  for (Visibility v : {Visibility::Public, Visibility::Private, Visibility::Unlisted}) {
    // Every value survives a round trip through its text.
    EXPECT_EQ(VisibilityFromString(ToString(v)), v);
  }
  EXPECT_EQ(ToString(Visibility::Unlisted), "unlisted");
  // Matching is case-sensitive, and the empty text has no value.
  EXPECT_EQ(VisibilityFromString("Public"), std::nullopt);
  EXPECT_EQ(VisibilityFromString(""), std::nullopt);
}

class ConflictNameTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void touch(const std::string& rel, const std::string& content = "x") {
    testsupport::WriteFile(path(rel), content);
  }
  testsupport::TempDir tmp_{"kiv-naming"};
  // root_ is the temporary directory itself, so any directory named from it with a suffix is a
  // sibling, not a child.
  const std::string root_ = tmp_.path();
};

TEST_F(ConflictNameTest, CandidateNames) {
  struct Case {
    const char* path;
    std::vector<const char*> taken;
    const char* want;
  };
  const Case cases[] = {
      {"notes/plan.md", {}, "notes/_plan.md"},
      {"notes/plan.md", {"notes/_plan.md"}, "notes/_plan (2).md"},
      {"plan.md", {"_plan.md", "_plan (2).md"}, "_plan (3).md"},
      {"photo", {}, "_photo"},
      {"photo", {"_photo"}, "_photo (2)"},
      {"archive.tar.gz", {}, "_archive.tar.gz"},
      {"archive.tar.gz", {"_archive.tar.gz"}, "_archive.tar (2).gz"},
      {"a.b/c", {}, "a.b/_c"},  // a dot in the directory is no extension
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder; otherwise files touched by earlier cases would take
    // names.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directory(root_);
    for (const char* t : c.taken) touch(t);
    auto got = ConflictRenamePath(root_, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // A dangling symbolic link occupies its name too.
  std::filesystem::create_symlink(path("nowhere"), path("_photo"));
  EXPECT_EQ(ConflictRenamePath(root_, "photo"), "_photo (2)");
  // Names the server holds are taken too, even when nothing local is there.
  EXPECT_EQ(ConflictRenamePath(root_, "notes/new.md", kMaxConflictCandidates,
                               {"notes/_new.md", "notes/_new (2).md"}),
            "notes/_new (3).md");
}

TEST_F(ConflictNameTest, SearchEnds) {
  touch("_a.txt");
  touch("_a (2).txt");
  // With a limit of 2, both "_a.txt" and "_a (2).txt" are tried and found taken; a limit of 3
  // reaches the free "_a (3).txt".
  auto bounded = ConflictRenamePath(root_, "a.txt", 2);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().Message(), "no free name for a.txt");
  EXPECT_EQ(ConflictRenamePath(root_, "a.txt", 3), "_a (3).txt");

  // Under a regular file every lstat fails with ENOTDIR: the first such answer ends the search.
  touch("file");
  // The first candidate is "file/_x.txt", and lstat on it fails with ENOTDIR rather than ENOENT.
  auto err = ConflictRenamePath(root_, "file/x.txt");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().HasErrno(ENOTDIR)) << err.error().Message();
}

TEST_F(ConflictNameTest, MoveAside) {
  touch("notes/plan.md", "mine");
  touch("notes/_plan.md", "older copy");
  auto moved = MoveAside(root_, "notes/plan.md");
  ASSERT_TRUE(moved) << moved.error().Message();
  // "_plan.md" already exists, so the file goes to the second candidate.
  EXPECT_EQ(*moved, "notes/_plan (2).md");
  EXPECT_FALSE(std::filesystem::exists(path("notes/plan.md")));
  std::ifstream in(path("notes/_plan (2).md"));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "mine");

  // Nothing exists at gone.md, so the rename fails and the wrapped error still reports not-exist.
  auto missing = MoveAside(root_, "gone.md");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Could not rename gone.md: "));
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(ConflictNameTest, MoveAsideRefusesUnsafePaths) {
  std::string outside = root_ + "-outside";
  std::filesystem::create_directory(outside);
  std::ofstream(outside + "/plan.md") << "outside";
  std::filesystem::create_directory_symlink(outside, path("link"));
  // One path runs through a directory link, one climbs out with "..", and one reaches the hidden
  // .kiv; all three fail the check before any rename.
  for (const char* rel : {"link/plan.md", "../x", ".kiv/index"}) {
    auto got = MoveAside(root_, rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.error().Message(), std::string("Could not rename ") + rel + ": unsafe path");
  }
  EXPECT_TRUE(std::filesystem::exists(outside + "/plan.md"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/_plan.md"));
  // The outside directory lies beside the temporary directory rather than inside it, so it is
  // removed here.
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace kiv::sync
