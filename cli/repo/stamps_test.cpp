#include "repo/stamps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/json_fast.h"
#include "support/files.h"

namespace kiv::repo {
namespace {

namespace fs = std::filesystem;

class StampsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root_ + "/.kiv"); }

  void write(const std::string& rel, const std::string& content) {
    testsupport::WriteFile(root_ + "/" + rel, content);
  }
  std::map<std::string, std::string> hashes() {
    auto manifest = ScanWithStamps(root_, nullptr, {});
    EXPECT_TRUE(manifest);
    std::map<std::string, std::string> out;
    for (const auto& e : *manifest) out[e.Path] = e.SHA256;
    return out;
  }
  static int64_t inSeconds(int s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(s))
        .count();
  }

  testsupport::TempDir tmp_{"kiv-stamps-test"};
  const std::string root_ = tmp_.path();
};

// A later run takes over the stored hash of an unchanged file and reads a changed one again,
// even when the change kept its size and modification time.
TEST_F(StampsTest, LaterScanReusesUnchangedFilesOnly) {
  write("same.txt", "same");
  write("edited.txt", "before");
  sync::FileStamps seen;
  ASSERT_TRUE(ScanWithStamps(root_, nullptr, {}, &seen));
  ASSERT_EQ(seen.size(), 2u);
  const std::string realEdited = seen["edited.txt"].SHA256;
  // Stored as if the scan had run later, once the files settled; a stand-in hash shows reuse.
  for (auto& [path, stamp] : seen) stamp.SHA256 = "stored-" + path;
  SaveStamps(root_, seen, inSeconds(10));

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct stat before {};
  ASSERT_EQ(stat((root_ + "/edited.txt").c_str(), &before), 0);
  write("edited.txt", "after!");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/edited.txt").c_str(), times, 0), 0);

  auto now = hashes();
  EXPECT_EQ(now["same.txt"], "stored-same.txt");
  EXPECT_NE(now["edited.txt"], "stored-edited.txt");
  EXPECT_NE(now["edited.txt"], realEdited);
}

// Files written just before a scan are not stored (a write in the same clock tick could change
// them unseen), and a spoiled stamps file only means hashing again.
TEST_F(StampsTest, FreshFilesAreNotStoredAndBadStampsAreIgnored) {
  write("new.txt", "new");
  ASSERT_TRUE(ScanWithStamps(root_, nullptr, {}));
  EXPECT_TRUE(LoadStamps(root_).empty());

  for (const char* spoiled :
       {"not json", R"({"version":1,"files":{"new.txt":[1,2]}})", R"({"version":9,"files":{}})",
        R"({"version":"1","files":{}})", R"({"version":1,"files":{"a":[1,2,3,4,5.5,"h"]}})",
        R"({"version":1,"files":{"a":[1,2,3,4,5,6]}})"}) {
    std::ofstream(root_ + "/.kiv/stamps") << spoiled;
    EXPECT_TRUE(LoadStamps(root_).empty()) << spoiled;
    EXPECT_EQ(hashes()["new.txt"].size(), 64u) << spoiled;
  }
}

// Where the file system keeps fine times, a file written a little before the scan is stored
// already: the next run does not read a large file again just because it was new.
TEST_F(StampsTest, FilesOlderThanTheSettleTimeAreStored) {
  const int64_t settle = StampSettleNs(root_);
  if (settle != kFineStampSettleNs) GTEST_SKIP() << "a file system with coarse times";
  write("old.txt", "old");
  std::this_thread::sleep_for(std::chrono::nanoseconds(settle) + std::chrono::milliseconds(50));
  write("new.txt", "new");
  ASSERT_TRUE(ScanWithStamps(root_, nullptr, {}));
  sync::FileStamps stored = LoadStamps(root_);
  EXPECT_EQ(stored.count("old.txt"), 1u);
  EXPECT_EQ(stored.count("new.txt"), 0u);
}

// The stamps are written without a DOM; the bytes stay those of the encoder (members sorted,
// compact), and what is written reads back whole.
// Stamps of megabytes are read in pieces, whatever the paths hold.
TEST_F(StampsTest, BigStampsReadBackWhole) {
  sync::FileStamps stamps;
  for (int i = 0; i < 30000; ++i) {
    std::string path = "d/f" + std::to_string(i);
    if (i % 997 == 0) path += "\\";  // a backslash right before the closing quote
    if (i % 991 == 0) path += "\":[1,2],\"";
    stamps[path] = {i, 1, 2, uint64_t(i) << 40, 5, std::string(64, 'a' + i % 6)};
  }
  SaveStamps(root_, stamps, 10 + StampSettleNs(root_));
  ASSERT_GT(testsupport::ReadFileOrEmpty(root_ + "/.kiv/stamps").size(), 3 * kPieceBytes);
  EXPECT_EQ(LoadStamps(root_), stamps);
}

TEST_F(StampsTest, SavedBytesMatchTheEncoderAndReadBack) {
  const sync::FileStamps cases[] = {
      {},
      {{"b.txt", {1, 2, 3, 4, 5, "bb"}}, {"a/c.md", {0, -7, 9, 18446744073709551615u, 0, "cc"}}},
      {{"q\"\\\n\x01\x7f", {1, 2, 3, 4, 5, "h"}},
       {"caf\xC3\xA9 \xF0\x9F\x98\x80", {1, 2, 3, 4, 5, "h"}}},
      {{"unsettled", {1, 10, 3, 4, 5, "h"}},
       {"unhashed", {1, 2, 3, 4, 5, ""}},
       {"kept", {1, 2, 3, 4, 5, "h"}}},
  };
  const int64_t scanStart = 10 + StampSettleNs(root_);  // times from 10 on are not settled
  for (const sync::FileStamps& stamps : cases) {
    Json files = Json::object();
    sync::FileStamps kept;
    for (const auto& [path, st] : stamps) {
      if (st.SHA256.empty() || st.MtimeNs >= 10 || st.CtimeNs >= 10) continue;
      files[path] = Json::array({st.Size, st.MtimeNs, st.CtimeNs, st.Inode, st.Device, st.SHA256});
      kept[path] = st;
    }
    Json doc = {{"version", 1}, {"files", std::move(files)}};
    SaveStamps(root_, stamps, scanStart);
    EXPECT_EQ(testsupport::ReadFileOrEmpty(root_ + "/.kiv/stamps"),
              doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(LoadStamps(root_), kept);
  }
}

}  // namespace
}  // namespace kiv::repo
