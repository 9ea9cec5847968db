/*
 * Tests the _kiv.yml decoder on the shapes it accepts, on keeping absent apart from empty, on
 * scalars of other types and on numbers, and on inputs that must fail. It then tests LoadKivConfig
 * on real files in a scratch configuration directory. Failing parses are only checked for a
 * non-empty message, not for a particular one.
 */
#include "config/kivconfig.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/config_test_env.h"

namespace kiv::config {
namespace {

using testsupport::WriteFile;

TEST(KivConfigTest, DecodesEveryField) {
  // The document uses every known key, one unknown key, and two file keys that differ only by a
  // leading "./".
  auto cfg = ParseKivConfig(R"(
display_name: Ada
bio: "Writes things"
links: [https://a.example, https://b.example]
ignore:
  - "*.log"
  - build/
theme: dark          # not ours: ignored
files:
  photos/cat.jpg:
    caption: A cat
    sort: 2
  notes.md:
    sort: 1.5
  ./notes.md:
    caption: ""
  empty.txt:
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DisplayName, "Ada");
  EXPECT_EQ(cfg->Bio, "Writes things");
  EXPECT_EQ(cfg->Links, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(cfg->Ignore, (std::vector<std::string>{"*.log", "build/"}));
  // An entry written with no value still counts among the four.
  ASSERT_EQ(cfg->Files.size(), 4u);
  EXPECT_EQ(cfg->Files["photos/cat.jpg"].Caption, "A cat");
  EXPECT_EQ(cfg->Files["photos/cat.jpg"].Sort, 2.0);
  EXPECT_EQ(cfg->Files["notes.md"].Caption, std::nullopt);
  EXPECT_EQ(cfg->Files["notes.md"].Sort, 1.5);
  // Keys are kept exactly as written; "./notes.md" is a different path.
  EXPECT_EQ(cfg->Files["./notes.md"].Caption, "");
  EXPECT_EQ(cfg->Files["./notes.md"].Sort, std::nullopt);
  EXPECT_EQ(cfg->Files["empty.txt"].Caption, std::nullopt);
}

TEST(KivConfigTest, AbsentAndNullDifferFromEmpty) {
  // `~` leaves display_name absent, while '' makes bio an empty string. `ignore:` with no value
  // gives an empty list. A null caption stays unset, while sort 0 is kept as zero.
  auto cfg =
      ParseKivConfig("display_name: ~\nbio: ''\nignore:\nfiles:\n  a: {caption: null, sort: 0}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DisplayName, std::nullopt);
  EXPECT_EQ(cfg->Bio, std::optional<std::string>(""));
  EXPECT_TRUE(cfg->Ignore.empty());
  EXPECT_EQ(cfg->Files["a"].Caption, std::nullopt);
  EXPECT_EQ(cfg->Files["a"].Sort, std::optional<double>(0.0));
}

TEST(KivConfigTest, EmptyDocumentsGiveEmptyRecord) {
  // Each of these loads as a null root, which decode turns into the empty record.
  for (const char* text : {"", "\n", "# only a comment\n", "null", "---\n"}) {
    auto cfg = ParseKivConfig(text);
    ASSERT_TRUE(cfg) << text;
    EXPECT_FALSE(cfg->DisplayName || cfg->Bio) << text;
    EXPECT_TRUE(cfg->Links.empty() && cfg->Ignore.empty() && cfg->Files.empty()) << text;
  }
}

TEST(KivConfigTest, ScalarsOfOtherTypesReadAsText) {
  // Plain scalars of other YAML types go through scalarText, which keeps their text, so 123 and
  // true stay as written.
  auto cfg = ParseKivConfig("bio: 123\nignore: [42, true]\nfiles:\n  a: {caption: 7}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Bio, "123");
  EXPECT_EQ(cfg->Ignore, (std::vector<std::string>{"42", "true"}));
  EXPECT_EQ(cfg->Files["a"].Caption, "7");
}

TEST(KivConfigTest, SortAcceptsIntegersExponentsAndInfinity) {
  // -.inf is YAML's negative infinity. 1e3 decodes to 1000, and -4, written as an integer, still
  // becomes a double.
  auto cfg = ParseKivConfig("files:\n  a: {sort: -.inf}\n  b: {sort: 1e3}\n  c: {sort: -4}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(std::isinf(*cfg->Files["a"].Sort) && *cfg->Files["a"].Sort < 0);
  EXPECT_EQ(cfg->Files["b"].Sort, 1000.0);
  EXPECT_EQ(cfg->Files["c"].Sort, -4.0);
}

TEST(KivConfigTest, WrongShapesFailTheWholeParse) {
  // Each case must fail as a whole, even when its other keys are well formed.
  const char* cases[] = {
      "ignore: [unclosed\n",            // syntax error
      "key: value\n\tbad: indent\n",    // tab indentation
      "ignore: \"*.log\"\n",            // a string where a list belongs
      "ignore: [[nested]]\n",           // list item that is not a string
      "links: {a: b}\n",                // mapping where a list belongs
      "display_name: [a]\n",            // list where a string belongs
      "bio: {a: b}\n",                  //
      "files: [a, b]\n",                // list where a mapping belongs
      "files: text\n",                  //
      "files:\n  a: text\n",            // entry that is not a mapping
      "files:\n  a: {sort: abc}\n",     // sort not a number
      "files:\n  a: {sort: '1.5'}\n",   // quoted: text, not a number
      "files:\n  a: {sort: true}\n",    //
      "files:\n  a: {sort: [1]}\n",     //
      "files:\n  a: {caption: [x]}\n",  //
      "just a string\n",                // document that is not a mapping
      "- a\n- b\n",                     //
  };
  for (const char* text : cases) {
    auto cfg = ParseKivConfig(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_FALSE(cfg.error().Message().empty()) << text;
  }
}

TEST(KivConfigTest, HostileInputIsAnErrorNotACrash) {
  // Deep nesting and invalid bytes must come back as a failed Result rather than escape as an
  // exception.
  EXPECT_FALSE(ParseKivConfig(std::string(100000, '[')));
  EXPECT_FALSE(ParseKivConfig("ignore: [\"\xff\xfe\"\n"));
}

// Runs inside the scratch base, so the files written here stay in a temporary directory.
class LoadKivConfigTest : public testing::ConfigDirTest {};

TEST_F(LoadKivConfigTest, ReadsFileAndReportsMissingOne) {
  const std::string path = root_ + "/folder/_kiv.yml";
  // The folder does not exist yet, so the read fails with a not-exist error rather than giving an
  // empty record.
  auto missing = LoadKivConfig(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  WriteFile(path, "ignore:\n  - _kiv.yml\n");
  auto cfg = LoadKivConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Ignore, std::vector<std::string>{"_kiv.yml"});
  // Rewriting the file with a string where the list belongs makes the same path fail to load.
  WriteFile(path, "ignore: _kiv.yml\n");
  EXPECT_FALSE(LoadKivConfig(path));
}

}  // namespace
}  // namespace kiv::config
