/*
 * Checks DecodeServerManifest against the general decoder's rules. A table of cases checks the
 * paths read or the exact error. Malformed bodies must fail with the message ParseJSON gives for
 * the same text. A list of twenty thousand files checks that reading in pieces returns every entry
 * in order, and a last record checks that each member is kept.
 */
#include "api/models.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fast.h"

namespace kiv::api {
namespace {

// The server's list is read by a parser for big documents; a hostile or broken answer must
// still fail with the messages the general decoder gave, and never crash.
TEST(ServerManifestDecodeTest, ReadsListsAndRejectsWhatIsNotOne) {
  // 2000 brackets go past the 1024-level limit named in the expected message, so nesting inside a
  // member nothing reads still fails.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  struct Case {
    std::string body;
    std::string want;  // the paths joined by "|", or the error message
    bool ok = true;
  } cases[] = {
      {R"({"files":[]})", ""},
      {R"({"files":null,"other":1})", ""},
      {R"({"files":[null,{"path":"a","size":null}]})", "|a"},
      {R"({"files":[{"path":"a","path":"b"}]})", "b"},
      {R"({"files":[{"path":"x"}],"files":[{"path":"y"}]})", "y"},
      {R"({"v":[1,-2.5e3,"s",true,false,null,{}],"files":[{"x":{"k":[[]]},"path":"z"}]})", "z"},
      {"\xEF\xBB\xBF{\"files\":[{\"path\":\"bom\"}]}", "bom"},
      {R"({"files":[{"path":"\u00e9\n","n":123456789012345678901234567890}]})", "\xC3\xA9\n"},
      {R"({"x":)" + deep + R"(,"files":[]})", "json: nesting deeper than 1024 levels", false},
      // The general parser reads a NUL byte as the end of the text.
      {std::string(R"({"files":[{"path":"n"}]})") + '\0' + "x", "n"},
      {"null", "json: missing files member", false},
      {R"({"Files":[]})", "json: missing files member", false},
      {"[]", "json: cannot decode array into an object", false},
      {R"("x")", "json: cannot decode string into an object", false},
      {R"({"files":{}})", R"(json: cannot decode member "files": expected list, got object)",
       false},
      {R"({"files":[1]})", "json: cannot decode number into an object", false},
      {R"({"files":[{"path":7}]})",
       R"(json: cannot decode member "path": expected string, got number)", false},
      {R"({"files":[{"path":"a","size":"12"}]})",
       R"(json: cannot decode member "size": expected integer, got string)", false},
      {R"({"files":[{"size":1.5}]})",
       R"(json: cannot decode member "size": expected integer, got number)", false},
      {R"({"files":[{"size":123456789012345678901234567890}]})",
       R"(json: cannot decode member "size": expected integer, got number)", false},
      {R"({"files":[{"size":9223372036854775808}]})",
       R"(json: cannot decode member "size": expected 64-bit integer, got number)", false},
      {R"({"files":[{"fileId":true}]})",
       R"(json: cannot decode member "fileId": expected string, got boolean)", false},
  };
  // A successful case joins the paths with "|", so a null entry shows as an empty string before
  // the first bar, as in "|a".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto got = DecodeServerManifest(c.body);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::string paths;
    for (size_t i = 0; i < got->size(); ++i) paths += (i ? "|" : "") + (*got)[i].Path;
    EXPECT_EQ(paths, c.want);
  }
  // Each body here is invalid. Instead of spelling out each message, the test expects the one
  // ParseJSON gives for the same text. The 13-byte string keeps its NUL byte inside the text
  // instead of ending there.
  for (const std::string& bad : std::vector<std::string>{
           "", "<html>", "{\"files\":[{\"path\":\"\xFF\"}]}",
           "{\"files\":[{\"path\":\"\\udc00\"}]}", "{\"files\":[{\"path\":\"a\tb\"}]}",
           "{\"files\":[]} {}", "{\"files\":[],}", std::string("{\"files\":\0[]}", 13),
           // Members nothing reads are checked all the same.
           "{\"files\":[{\"path\":\"a\",\"x\":tru}]}", "{\"x\":[1,{\"y\":nul}],\"files\":[]}",
           "{\"x\":01,\"files\":[]}", "{\"files\":[{\"x\":\"\\q\"}]}"}) {
    SCOPED_TRACE(bad);
    auto got = DecodeServerManifest(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), ParseJSON(bad).error().Message());
  }
}

// A list of megabytes is read in pieces: every file comes back in order, and a broken file far
// into it still fails with the general decoder's message.
TEST(ServerManifestDecodeTest, BigListsReadBackWhole) {
  std::vector<ServerFile> files;
  OrderedJson list = OrderedJson::array();
  // Paths spread over nine directories. Every 997th ends with a backslash before the closing
  // quote, and every 991st holds text shaped like the end of one record and the start of another,
  // so string contents resemble the structure around them.
  for (int i = 0; i < 20000; ++i) {
    std::string path = fmt::format("d{}/f {:05}", i % 9, i);
    if (i % 997 == 0) path += "\\";  // a backslash right before the closing quote
    if (i % 991 == 0) path += "\"},{\"path\":[";
    files.push_back({path, fmt::format("{:064x}", i), i * 7, fmt::format("file_{}", i)});
    list.push_back({{"path", path},
                    {"sha256", files.back().SHA256},
                    {"size", i * 7},
                    {"fileId", files.back().FileID}});
  }
  std::string body = DumpJSON(OrderedJson{{"files", list}});
  // The body is larger than two pieces' worth of kPieceBytes, so the list cannot be read in one
  // piece.
  ASSERT_GT(body.size(), 2 * kPieceBytes);
  auto got = DecodeServerManifest(body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == files);

  // Entry 19000 lies far into the list. Turning its size into a string must still give the DOM
  // reader's integer message rather than a partial list.
  list[19000]["size"] = "12";
  got = DecodeServerManifest(DumpJSON(OrderedJson{{"files", list}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            R"(json: cannot decode member "size": expected integer, got string)");
}

TEST(ServerManifestDecodeTest, KeepsEveryMember) {
  // 5000000000 needs more than 32 bits and -1 checks a negative size. The extra member with nested
  // content must be skipped without disturbing the fields around it.
  auto got = DecodeServerManifest(
      R"({"files":[{"path":"b.txt","sha256":"bb","size":5000000000,"fileId":"f2"},)"
      R"({"path":"a","sha256":"aa","size":-1,"fileId":"f1","extra":{"k":[1]}}]})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Path, "b.txt");
  EXPECT_EQ((*got)[0].SHA256, "bb");
  EXPECT_EQ((*got)[0].Size, 5000000000);
  EXPECT_EQ((*got)[0].FileID, "f2");
  EXPECT_EQ((*got)[1].Path, "a");
  EXPECT_EQ((*got)[1].Size, -1);
  EXPECT_EQ((*got)[1].FileID, "f1");
}

}  // namespace
}  // namespace kiv::api
