#include "sync/naming.h"

#include <gtest/gtest.h>

namespace kiv::sync {
namespace {

TEST(NamingTest, FileVisibility) {
  struct Case {
    const char* path;
    Visibility want;
  };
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
    EXPECT_EQ(VisibilityFromString(ToString(v)), v);
  }
  EXPECT_EQ(ToString(Visibility::Unlisted), "unlisted");
  EXPECT_EQ(VisibilityFromString("Public"), std::nullopt);
  EXPECT_EQ(VisibilityFromString(""), std::nullopt);
}

}  // namespace
}  // namespace kiv::sync
