/*
 * Tests the .kiv store against real files in a temporary folder: Init, Open and IsRepo, config
 * encoding and decoding, and index saving and loading. They check exact bytes, file modes, error
 * prefixes and failure paths. The RepoTest fixture clears the process umask for each test and
 * restores it afterwards. MustInit gives each test a freshly initialised repository in its own
 * temp directory. The index tests compare the written text with the nlohmann encoder's output, and
 * they check that decodeIndex gives the same entries and messages whichever of its two readers
 * handles the text.
 */
#include "repo/repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/json_fast.h"
#include "support/files.h"

namespace kiv::repo {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ReadFileOrEmpty;
using testsupport::WriteFile;

// Members are initialised in declaration order, so tmp_ already exists when root_ takes its path.
class RepoTest : public ::testing::Test {
 protected:
  // umask is process-wide, so the old value is stored and TearDown puts it back.
  void SetUp() override {
    oldMask_ = umask(0);  // modes must come out private even under the loosest mask
  }
  void TearDown() override { umask(oldMask_); }

  // On failure it records the error and returns a default Repo, so the test carries on.
  Repo MustInit(const std::string& repoID = "r1", const std::string& slug = "my-repo") {
    auto r = Init(root_, "https://kiv.test", repoID, slug);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Repo{});
  }
  std::string Kiv(const std::string& name) const { return root_ + "/.kiv/" + name; }

  testsupport::TempDir tmp_{"kiv-repo-test"};
  const std::string root_ = tmp_.path();
  // Overwritten in SetUp before TearDown ever reads it.
  mode_t oldMask_ = 022;
};

// Checks the modes Init asks for: 0700 on .kiv and 0600 on both files, plus the exact
// two-space-indented config text.
TEST_F(RepoTest, InitWritesConfigAndEmptyIndexPrivately) {
  Repo r = MustInit();
  EXPECT_EQ(r.Root, root_);
  EXPECT_EQ(r.DotKiv, root_ + "/.kiv");
  EXPECT_EQ(FileMode(r.DotKiv), 0700u);
  EXPECT_EQ(FileMode(Kiv("config")), 0600u);
  EXPECT_EQ(FileMode(Kiv("index")), 0600u);
  // An empty index is written as the two bytes {}, not as an indented object.
  EXPECT_EQ(ReadFileOrEmpty(Kiv("index")), "{}");
  EXPECT_EQ(ReadFileOrEmpty(Kiv("config")),
            "{\n  \"version\": 1,\n  \"serverUrl\": \"https://kiv.test\",\n  \"repoId\": \"r1\",\n"
            "  \"slug\": \"my-repo\"\n}");
  EXPECT_TRUE(IsRepo(root_));
}

// MkdirAll creates both missing parents with 0700. A path below a regular file fails, and its
// error carries Init's prefix.
TEST_F(RepoTest, InitCreatesMissingParentsAndReportsFailure) {
  auto nested = Init(root_ + "/a/b", "https://kiv.test", "", "");
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_EQ(FileMode(root_ + "/a"), 0700u);
  EXPECT_EQ(FileMode(root_ + "/a/b/.kiv"), 0700u);

  WriteFile(root_ + "/file", "x");
  // root_/file is a regular file, so no directory can be created beneath it.
  auto bad = Init(root_ + "/file/sub", "https://kiv.test", "", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("creating .kiv directory: "))
      << bad.error().Message();
}

// Version is always written and read back as 1, whatever the Config held (0 or 7 here). An empty
// RepoID or Slug is left out, but an empty ServerURL is still written.
TEST_F(RepoTest, ConfigIsWrittenByteExactAndRoundTrips) {
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{0, "https://s", "", ""}, "{\n  \"version\": 1,\n  \"serverUrl\": \"https://s\"\n}"},
      {{1, "https://s", "", "slug"},
       "{\n  \"version\": 1,\n  \"serverUrl\": \"https://s\",\n  \"slug\": \"slug\"\n}"},
      {{7, "", "id", "s"},
       "{\n  \"version\": 1,\n  \"serverUrl\": \"\",\n  \"repoId\": \"id\",\n  \"slug\": \"s\"\n}"},
  };
  Repo r = MustInit();
  // All cases share one repository, so each SaveConfig overwrites the previous case's file.
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveConfig(r, c.cfg));
    EXPECT_EQ(ReadFileOrEmpty(Kiv("config")), c.want);
    auto back = LoadConfig(r);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Version, 1);
    EXPECT_EQ(back->ServerURL, c.cfg.ServerURL);
    EXPECT_EQ(back->RepoID, c.cfg.RepoID);
    EXPECT_EQ(back->Slug, c.cfg.Slug);
  }
}

// writeFile opens with O_TRUNC and no chmod. The long old config is cut down to the shorter new
// text, and the 0640 set by hand survives.
TEST_F(RepoTest, SaveConfigOverwritesInPlaceKeepingMode) {
  Repo r = MustInit("a-long-repository-identifier", "a-long-slug");
  chmod(Kiv("config").c_str(), 0640);
  ASSERT_TRUE(SaveConfig(r, {1, "https://s", "", ""}));
  EXPECT_EQ(FileMode(Kiv("config")), 0640u);
  EXPECT_EQ(ReadFileOrEmpty(Kiv("config")),
            "{\n  \"version\": 1,\n  \"serverUrl\": \"https://s\"\n}");
}

// decodeConfig skips unknown members and takes the last of duplicate keys. Bad syntax, an empty
// file, a non-object or a wrongly typed member fails with the parsing prefix.
TEST_F(RepoTest, ConfigReadingIsLenientAboutExtrasButNotTypes) {
  Repo r = MustInit();
  WriteFile(Kiv("config"),
            R"({"serverUrl": "https://a", "future": [1], "slug": "x", "slug": "y"})");
  auto cfg = LoadConfig(r);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ServerURL, "https://a");
  EXPECT_EQ(cfg->RepoID, "");  // missing key: empty
  EXPECT_EQ(cfg->Slug, "y");   // later duplicate wins
  // version is absent, so Config's default of zero stays.
  EXPECT_EQ(cfg->Version, 0);

  // 1.5 is not an integer, so readVersion rejects it; [] and a bare string fail the object check.
  for (const char* bad : {"{", "", R"({"version": "x"})", R"({"version": 1.5})", R"({"repoId": 5})",
                          R"({"slug": {}})", "[]", "\"text\""}) {
    WriteFile(Kiv("config"), bad);
    auto res = LoadConfig(r);
    ASSERT_FALSE(res) << bad;
    EXPECT_TRUE(res.error().Message().starts_with("parsing config: ")) << res.error().Message();
  }
}

// Errors wrap the errno text under a "reading config" or "writing config" prefix, and IsNotExist
// still holds through the wrapping.
TEST_F(RepoTest, ConfigReadAndWriteFailuresCarryTheirPrefix) {
  Repo r = MustInit();
  fs::remove(Kiv("config"));
  auto missing = LoadConfig(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "reading config: open " + Kiv("config") + ": No such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());

  // A directory at the config path makes opening it for writing fail.
  fs::create_directories(Kiv("config/sub"));
  auto unwritable = SaveConfig(r, {1, "https://s", "", ""});
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().Message().starts_with("writing config: "))
      << unwritable.error().Message();
}

// std::map orders keys by byte value, so "Z.txt" (0x5A) sorts before "a/c.md" (0x61). The UTF-8
// name, starting with 0xC3, comes last, and the file follows that order.
TEST_F(RepoTest, IndexIsWrittenInByteOrderOfThePath) {
  Repo r = MustInit();
  Index index{{"b.txt", {"bb", "f2"}},
              {"a/c.md", {"aa", ""}},
              {"\xC3\xA4.txt", {"cc", "f3"}},
              {"Z.txt", {"zz", "f4"}}};
  ASSERT_TRUE(SaveIndex(r, index));
  EXPECT_EQ(ReadFileOrEmpty(Kiv("index")),
            "{\n"
            "  \"Z.txt\": {\n    \"sha256\": \"zz\",\n    \"fileId\": \"f4\"\n  },\n"
            "  \"a/c.md\": {\n    \"sha256\": \"aa\",\n    \"fileId\": \"\"\n  },\n"
            "  \"b.txt\": {\n    \"sha256\": \"bb\",\n    \"fileId\": \"f2\"\n  },\n"
            "  \"\xC3\xA4.txt\": {\n    \"sha256\": \"cc\",\n    \"fileId\": \"f3\"\n  }\n"
            "}");
  auto back = LoadIndex(r);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)["a/c.md"].SHA256, "aa");
  EXPECT_EQ((*back)["b.txt"].FileID, "f2");
  // A successful save renames index.tmp over the index, so no temp file is left.
  EXPECT_FALSE(fs::exists(Kiv("index.tmp")));
}

// LoadIndex maps only a not-exist error to an empty index, and the next save recreates the file
// with 0600.
TEST_F(RepoTest, MissingIndexReadsEmptyAndSaveCreatesIt) {
  Repo r = MustInit();
  fs::remove(Kiv("index"));
  auto index = LoadIndex(r);
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_TRUE(index->empty());
  ASSERT_TRUE(SaveIndex(r, *index));
  EXPECT_EQ(ReadFileOrEmpty(Kiv("index")), "{}");
  EXPECT_EQ(FileMode(Kiv("index")), 0600u);
}

// A duplicate path replaces the whole earlier entry, so "a" ends as {"2", ""}. Unknown members and
// null members are ignored, and a top-level null reads as empty.
TEST_F(RepoTest, IndexReadingRules) {
  Repo r = MustInit();
  struct Case {
    const char* text;
    Index want;
  } cases[] = {
      {"null", {}},
      {R"({"a": {"sha256": "1", "fileId": "x"}, "a": {"sha256": "2"}})", {{"a", {"2", ""}}}},
      {R"({"a": {"sha256": "1", "size": 3, "fileId": null}, "b": {}})",
       {{"a", {"1", ""}}, {"b", {"", ""}}}},
  };
  for (const auto& c : cases) {
    WriteFile(Kiv("index"), c.text);
    auto got = LoadIndex(r);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (const auto& [path, e] : c.want) {
      EXPECT_EQ((*got)[path].SHA256, e.SHA256) << c.text;
      EXPECT_EQ((*got)[path].FileID, e.FileID) << c.text;
    }
  }
  // A truncated or empty text, a non-object top level, a non-object entry or a non-string sha256
  // or fileId each fail under the parsing prefix.
  for (const char* bad : {"{", "", "[]", "\"x\"", R"({"a": "x"})", R"({"a": [1]})",
                          R"({"a": {"sha256": 1}})", R"({"a": {"fileId": true}})"}) {
    WriteFile(Kiv("index"), bad);
    auto got = LoadIndex(r);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("parsing index: ")) << got.error().Message();
  }
  fs::remove(Kiv("index"));
  // A directory named index fails to read with an error other than not-exist, so it is reported
  // rather than read as empty.
  fs::create_directories(Kiv("index"));
  auto unreadable = LoadIndex(r);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("reading index: "))
      << unreadable.error().Message();
}

// rename onto a non-empty directory fails. SaveIndex then unlinks index.tmp and leaves the
// directory's contents as they were.
TEST_F(RepoTest, FailedRenameRemovesTempAndLeavesIndexAlone) {
  Repo r = MustInit();
  fs::remove(Kiv("index"));
  fs::create_directories(Kiv("index"));
  WriteFile(Kiv("index/keep"), "kept");  // a non-empty directory cannot be renamed over
  auto s = SaveIndex(r, {{"a", {"h", "f"}}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("renaming index: ")) << s.error().Message();
  EXPECT_FALSE(fs::exists(Kiv("index.tmp")));
  EXPECT_EQ(ReadFileOrEmpty(Kiv("index/keep")), "kept");
}

TEST_F(RepoTest, FailedTempWriteLeavesOldIndexParseable) {
  Repo r = MustInit();
  ASSERT_TRUE(SaveIndex(r, {{"old.txt", {"h", "f"}}}));
  // With a directory at index.tmp, opening the temp file fails before the rename, so the earlier
  // index stays readable.
  fs::create_directories(Kiv("index.tmp"));  // the temp file cannot be opened
  auto s = SaveIndex(r, {{"new.txt", {"h", "f"}}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("writing temp index: ")) << s.error().Message();
  auto old = LoadIndex(r);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->count("old.txt"), 1u);
}

// Open looks only at folder/.kiv. A subfolder of a repository, a missing folder and a regular file
// named .kiv are each rejected, and IsRepo is false for each.
TEST_F(RepoTest, OpenLooksOnlyAtThisFolder) {
  MustInit();
  auto opened = Open(root_);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->DotKiv, root_ + "/.kiv");

  fs::create_directories(root_ + "/sub");
  for (const std::string& folder : {root_ + "/sub", root_ + "/missing"}) {
    auto res = Open(folder);
    ASSERT_FALSE(res) << folder;
    EXPECT_EQ(res.error().Message(), "not a kiv repository (missing .kiv/): stat " + folder +
                                         "/.kiv: No such file or directory");
    EXPECT_TRUE(res.error().IsNotExist());
    EXPECT_FALSE(IsRepo(folder));
  }

  // stat succeeds on a regular file, so this case reaches the S_ISDIR check and its own message.
  WriteFile(root_ + "/sub/.kiv", "a file");
  auto notDir = Open(root_ + "/sub");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "not a kiv repository (.kiv is not a directory)");
  EXPECT_FALSE(IsRepo(root_ + "/sub"));
}

// The index is written without a DOM; its bytes must stay those of the encoder (indent 2, path
// order), which older and newer clients both read.
TEST_F(RepoTest, IndexBytesMatchTheEncoder) {
  // Covers an empty index, unsorted input the map sorts, quotes, backslashes and control
  // characters, multi-byte UTF-8, an invalid byte and an embedded NUL.
  const Index cases[] = {
      {},
      {{"a.txt", {"aa", "f1"}}},
      {{"b", {"", ""}}, {"a/c.md", {"cc", "f/2"}}, {"a", {"x", "y"}}, {"B", {"1", "2"}}},
      {{"quote\" back\\slash", {"h", "id\"1"}}, {"tab\there\nnewline\x01\x1f\x7f", {"h", ""}}},
      {{"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", {"h", "f"}}},
      {{"bad \xFF byte", {"h", "f"}}, {std::string("nul\0x", 5), {"h", "f"}}},
  };
  Repo r = MustInit();
  for (const Index& index : cases) {
    // want is built in the map's order as ordered JSON, so DumpJSON with indent 2 gives the bytes
    // writeIndexFile must match.
    OrderedJson want = OrderedJson::object();
    for (const auto& [path, e] : index) {
      OrderedJson entry = OrderedJson::object();
      entry["sha256"] = e.SHA256;
      entry["fileId"] = e.FileID;
      want[path] = std::move(entry);
    }
    ASSERT_TRUE(SaveIndex(r, index));
    const std::string text = ReadFileOrEmpty(Kiv("index"));
    EXPECT_EQ(text, DumpJSON(want, 2));
    auto back = LoadIndex(r);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(back->size(), index.size()) << text;
  }
}

// An index of megabytes is read in pieces: every entry comes back whatever its path holds.
TEST_F(RepoTest, BigIndexReadsBackWhole) {
  // 30000 entries make the file longer than three pieces, so the on-demand reader has to carry
  // entries across several pieces.
  Repo r = MustInit();
  Index index;
  for (int i = 0; i < 30000; ++i) {
    std::string path = fmt::format("dir{}/file {:05}", i % 7, i);
    // At i = 0 both conditions hold, giving "dir0/file 00000" followed by a backslash and then
    // quote, brace and bracket text; every such path must come back byte for byte.
    if (i % 997 == 0) path += "\\";  // a backslash right before the closing quote
    if (i % 991 == 0) path += "\", {\"x\": [}";
    // The hash is i as 64 hex digits, and every third entry has an empty fileId.
    index[path] = {fmt::format("{:064x}", i), i % 3 == 0 ? "" : fmt::format("file_{}", i)};
  }
  ASSERT_TRUE(SaveIndex(r, index));
  ASSERT_GT(ReadFileOrEmpty(Kiv("index")).size(), 3 * kPieceBytes);
  auto back = LoadIndex(r);
  ASSERT_TRUE(back) << back.error().Message();
  // Whole-map equality compares every path, hash and ID.
  EXPECT_TRUE(*back == index);
}

// Read with a parser for big documents, the index still follows the general parser's rules:
// the same messages, the last of duplicate paths, the first broken entry in path order.
TEST_F(RepoTest, IndexDecodingKeepsTheGeneralParsersRules) {
  Repo r = MustInit();
  struct Case {
    std::string text;
    std::string wantError;  // empty: loads
    size_t entries = 0;
  } cases[] = {
      {R"({"b": 1, "a": [2]})", "parsing index: entry a: not a JSON object"},
      {R"({"a": {"sha256": 1}, "a": {"sha256": "x"}})", "", 1},
      {R"({"a": {"sha256": "x"}, "a": {"sha256": 1}})",
       "parsing index: entry a: sha256: not a string"},
      {R"({"a": {"fileId": "1", "fileId": false}})",
       "parsing index: entry a: fileId: not a string"},
      {"\xEF\xBB\xBF{\"a\": {}}", "", 1},
      {R"({"a": {"n": 123456789012345678901234567890}})", "", 1},
      {R"({"a": {"sha256": "\u00e9\ud83d\ude00"}})", "", 1},
      // Deeper than the fast reader goes, well within what the general one takes.
      {R"({"a": {"x": )" + std::string(100, '[') + std::string(100, ']') + "}}", "", 1},
  };
  // In the first case both b and a are broken, and a is reported because it is first in byte
  // order. A good duplicate after a broken one clears the error, while a broken duplicate after a
  // good one fails.
  for (const Case& c : cases) {
    WriteFile(Kiv("index"), c.text);
    auto got = LoadIndex(r);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.entries) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
  for (std::string bad :
       {"", "{", "{\"a\": {}} x", "{\"a\xFF\": {}}", "{\"a\": {\"sha256\": \"\\ud800\"}}",
        "{\"a\":\n{\"sha256\": \"tab\there\"}}", "[1,]", "1e400",
        // Members nothing reads are checked all the same.
        "{\"a\": {\"x\": tru}}", "{\"a\": {\"n\": [01]}}"}) {
    WriteFile(Kiv("index"), bad);
    auto got = LoadIndex(r);
    ASSERT_FALSE(got) << bad;
    // The expected text is exactly ParseJSON's message for the same input, the parser decodeConfig
    // uses, under the parsing prefix.
    EXPECT_EQ(got.error().Message(), "parsing index: " + ParseJSON(bad).error().Message());
  }
  // A well-formed index written after the failing cases still loads with its fileId.
  WriteFile(Kiv("index"), R"({"x": {"sha256": "h", "fileId": "f"}})");
  auto got = LoadIndex(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("x").FileID, "f");
}

}  // namespace
}  // namespace kiv::repo
