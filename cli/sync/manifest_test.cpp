/*
 * Tests BuildManifest and HashFile on real directory trees under a temporary directory. They cover
 * which entries a walk keeps, the warnings sent for skipped ones, the fields of each entry, when
 * the whole walk fails, and how FileStamps carry hashes from one scan to the next. The
 * ManifestTest fixture owns the tree and collects warnings through build(). Tests that remove
 * permissions register the paths with lock(), so TearDown can restore them before the temporary
 * directory is deleted.
 */
#include "sync/manifest.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The tail of the warning for a "+" path; tests prepend "'" and the relative path, as in
// "'+archive" + kArchiveWarning.
const std::string kArchiveWarning =
    "' skipped: the '+' prefix is reserved for the upcoming archive feature";

// The walked folder root_ is a "repo" subdirectory of the temporary directory, so tests can put
// files and link targets beside it in base_ that the walk must not reach.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root_); }
  void TearDown() override {
    // Give locked test directories back their permissions so they can be removed.
    for (const std::string& p : locked_) chmod(p.c_str(), 0700);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) {
    testsupport::WriteFile(path(rel), content);
  }
  // The path is recorded before chmod, so TearDown restores it even when the assertion fails;
  // ASSERT_EQ here only leaves this helper, not the calling test.
  void lock(const std::string& rel) {
    locked_.push_back(path(rel));
    ASSERT_EQ(chmod(path(rel).c_str(), 0), 0);
  }
  std::vector<std::string> paths(const std::vector<ManifestEntry>& entries) const {
    std::vector<std::string> out;
    for (const ManifestEntry& e : entries) out.push_back(e.Path);
    return out;
  }
  Result<std::vector<ManifestEntry>> build(const IgnoreMatcher* matcher = nullptr) {
    warnings_.clear();
    return BuildManifest(root_, matcher, [this](const std::string& w) { warnings_.push_back(w); });
  }

  testsupport::TempDir tmp_{"kiv-manifest"};
  const std::string base_ = tmp_.path(), root_ = base_ + "/repo";
  std::vector<std::string> locked_, warnings_;
};

TEST_F(ManifestTest, OnlyRepoDirAndHiddenFilesGiveEmptyManifest) {
  write(".kiv/config", "{}");
  write(".kiv/index", "{}");
  write(".DS_Store", "x");
  auto m = build();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ManifestTest, WalkRulesAndEntryFields) {
  write("notes/b.md", "abc");
  write("notes/.draft/a.md", "hidden");
  write("+archive/x.png", "x");
  write("+archive/sub/y.png", "y");
  write("a/b", "");
  write("a-c", "");
  write("_kiv.yml", "ignore: []\n");
  write("~x/photo.JPG", "j");
  ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0700), 0);
  std::ofstream(base_ + "/outside/secret.txt") << "s";
  ASSERT_EQ(symlink((base_ + "/outside").c_str(), path("link-dir").c_str()), 0);
  ASSERT_EQ(symlink("notes/b.md", path("link-file").c_str()), 0);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);  // opening it would block the walk

  auto m = build();
  ASSERT_TRUE(m) << m.error().Message();
  // Byte order, not walk order: "a-c" sorts before "a/b".
  EXPECT_THAT(paths(*m), ElementsAre("_kiv.yml", "a-c", "a/b", "notes/b.md", "~x/photo.JPG"));
  // Only the "+" directory and the two links warn; the hidden notes/.draft and the pipe are
  // dropped silently, and nothing below "+archive" warns.
  EXPECT_THAT(warnings_, ElementsAre("'+archive" + kArchiveWarning,
                                     "Skipping link-dir (symlinks not supported)",
                                     "Skipping link-file (symlinks not supported)"));
  // Index 3 is notes/b.md in the sorted list above; its three bytes give Size 3, and its ".md"
  // extension with no "_" or "~" component makes it public.
  const ManifestEntry& md = (*m)[3];
  EXPECT_EQ(md.SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md.Size, 3);
  EXPECT_EQ(md.Visibility, Visibility::Public);
  EXPECT_EQ((*m)[0].Visibility, Visibility::Private);
  EXPECT_EQ((*m)[1].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ((*m)[4].Visibility, Visibility::Unlisted);

  // Without a sink the same entries are skipped silently.
  auto quiet = BuildManifest(root_);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(paths(*quiet), paths(*m));
}

// Creates one file of exactly kMaxFileSize bytes and one a byte larger; only the larger is
// dropped, with a warning naming its relative path.
TEST_F(ManifestTest, SizeLimitIsInclusive) {
  for (auto [name, size] :
       {std::pair{"exact", kMaxFileSize}, std::pair{"over", kMaxFileSize + 1}}) {
    int fd = open(path(name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: cheap to create
    close(fd);
  }
  auto m = build();
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_THAT(paths(*m), ElementsAre("exact"));
  EXPECT_EQ((*m)[0].Size, 104857600);
  EXPECT_THAT(warnings_, ElementsAre("Skipping over (exceeds 100MB limit)"));
}

TEST_F(ManifestTest, ModificationTimeIsTruncatedToMilliseconds) {
  write("a.txt", "a");
  write("old.txt", "o");
  // Index 0 is the access time, left alone by UTIME_OMIT; index 1 sets the modification time with
  // 250999000 ns, of which only the whole 250 ms survive.
  const struct timespec may[2] = {{0, UTIME_OMIT}, {1714555800, 250999000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("a.txt").c_str(), may, 0), 0);
  // -1 s plus 500999999 ns lies at 23:59:59.500999999; ".500" shows the sub-millisecond digits are
  // dropped from that moment, where cutting the negative total toward zero would give ".501".
  const struct timespec before1970[2] = {{0, UTIME_OMIT}, {-1, 500999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("old.txt").c_str(), before1970, 0), 0);
  auto m = build();
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].LastModified, "2024-05-01T09:30:00.250Z");
  EXPECT_EQ((*m)[1].LastModified, "1969-12-31T23:59:59.500Z");
}

TEST_F(ManifestTest, IgnoredDirectoryIsNotEntered) {
  write("build/keep.txt", "k");
  write("build/x.txt", "x");
  write("src/build", "file named build");
  write("a.log", "l");
  write("keep.log", "l");
  // "build/" keeps the walk out of that directory, so "!build/keep.txt" cannot bring its file
  // back, and the plain file src/build is not matched by the directory pattern; "!keep.log" does
  // re-include a file that "*.log" excluded.
  IgnoreMatcher matcher = NewIgnoreMatcher({"build/", "!build/keep.txt", "*.log", "!keep.log"});
  auto m = build(&matcher);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_THAT(paths(*m), ElementsAre("keep.log", "src/build"));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ManifestTest, UnreadableEntriesAreSkippedWithWarning) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("locked/inner.txt", "i");
  write("secret.txt", "s");
  write("z.txt", "z");
  lock("locked");
  lock("secret.txt");
  auto m = build();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_THAT(paths(*m), ElementsAre("z.txt"));
  // The unreadable directory and the unreadable file each give one warning of the form "Skipping
  // REL: open ABS: reason", and the build itself still succeeds.
  EXPECT_THAT(
      warnings_,
      ElementsAre("Skipping locked: open " + path("locked") + ": Permission denied",
                  "Skipping secret.txt: open " + path("secret.txt") + ": Permission denied"));
}

TEST_F(ManifestTest, NamesThatAreNotUTF8AreSkipped) {
  write("bad\xff.txt", "b");
  write("d\xfe/inner.txt", "i");
  write("d\xfe/+x", "never visited");
  write("ok-\u00e9.txt", "o");
  auto m = build();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_THAT(paths(*m), ElementsAre("ok-\u00e9.txt"));
  // The invalid bytes appear in warnings as U+FFFD; the directory d\xfe is skipped whole, so its
  // "+x" child never produces the archive warning.
  EXPECT_THAT(warnings_, ElementsAre("Skipping bad\uFFFD.txt: file name is not valid UTF-8",
                                     "Skipping d\uFFFD: file name is not valid UTF-8"));
}

TEST_F(ManifestTest, FolderErrorsFailTheBuild) {
  auto missing = BuildManifest(base_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + base_ + "/missing: No such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());

  write("f.txt", "f");
  auto notDir = BuildManifest(path("f.txt"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "open " + path("f.txt") + ": Not a directory");

  // A folder reached through a link is still walked: an empty manifest would read as
  // "everything was deleted".
  ASSERT_EQ(symlink(root_.c_str(), (base_ + "/via-link").c_str()), 0);
  auto linked = BuildManifest(base_ + "/via-link");
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_THAT(paths(*linked), ElementsAre("f.txt"));
}

// A walk without hashing lists the same entries with empty hashes; HashFile gives what a full
// build would have, and the walk does not open files (a locked one lists without a warning).
TEST_F(ManifestTest, WalkWithoutHashingAndHashingOneFile) {
  write("a.txt", "alpha");
  write("sub/b.md", "beta!");
  write("locked.txt", "x");
  lock("locked.txt");
  auto full = BuildManifest(root_);
  ASSERT_TRUE(full);
  warnings_.clear();
  auto walked =
      BuildManifest(root_, nullptr, [this](const std::string& w) { warnings_.push_back(w); },
                    {.HashContents = false});
  ASSERT_TRUE(walked);
  EXPECT_TRUE(warnings_.empty());
  ASSERT_EQ(paths(*walked), (std::vector<std::string>{"a.txt", "locked.txt", "sub/b.md"}));
  for (const ManifestEntry& e : *walked) {
    EXPECT_EQ(e.SHA256, "") << e.Path;
    // Without hashing, Size comes from the stat alone, so the locked file still reports its one
    // byte.
    EXPECT_EQ(e.Size, e.Path == "locked.txt" ? 1 : 5) << e.Path;
  }
  auto hashed = HashFile(path("sub/b.md"));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, full->back().SHA256);
  EXPECT_FALSE(HashFile(path("missing.txt")));
}

}  // namespace
}  // namespace kiv::sync

namespace kiv::sync {
namespace {

TEST_F(ManifestTest, SecondScanReusesHashesOfUnchangedFilesOnly) {
  write("same.txt", "same");
  write("edited.txt", "before");
  write("replaced.txt", "old");
  FileStamps stamps;
  auto first = BuildManifest(root_, nullptr, {}, {.Record = &stamps});
  ASSERT_TRUE(first);
  ASSERT_EQ(stamps.size(), 3u);
  // A stand-in hash shows which entries were taken over rather than read again.
  for (auto& [path, stamp] : stamps) stamp.SHA256 = "reused";
  // File times tick coarsely; let the clock move on so the changes below get new times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write("edited.txt", "after!");
  fs::remove(path("replaced.txt"));
  write("replaced.txt", "old");  // a new inode with the same content
  // Reuse alone takes hashes over but leaves stamps untouched, so all three stamps are still there
  // for the third build.
  auto second = BuildManifest(root_, nullptr, {}, {.Reuse = &stamps});
  ASSERT_TRUE(second);
  std::map<std::string, std::string> hashes;
  for (const auto& e : *second) hashes[e.Path] = e.SHA256;
  EXPECT_EQ(hashes["same.txt"], "reused");
  // "after!" is six bytes like "before", so the size stays the same and only the changed times
  // stop the stamp from matching.
  EXPECT_NE(hashes["edited.txt"], "reused");
  EXPECT_NE(hashes["replaced.txt"], "reused");
  // (*first)[1] is replaced.txt in sorted order; the new inode forced a fresh read, which yields
  // the first build's hash because the content is unchanged.
  EXPECT_EQ(hashes["replaced.txt"], (*first)[1].SHA256);

  // Recording as well, a stamp taken over moves across; the changed ones stay behind.
  FileStamps seen;
  auto third = BuildManifest(root_, nullptr, {}, {.Reuse = &stamps, .Record = &seen});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["same.txt"].SHA256, "reused");
  EXPECT_EQ(seen["edited.txt"].SHA256, hashes["edited.txt"]);
  std::vector<std::string> left;
  for (const auto& [path, stamp] : stamps) left.push_back(path);
  // same.txt moved into seen; edited.txt and replaced.txt stayed in stamps because their stamps
  // did not match, though both were rehashed and recorded in seen.
  EXPECT_EQ(left, (std::vector<std::string>{"edited.txt", "replaced.txt"}));
}

}  // namespace
}  // namespace kiv::sync
