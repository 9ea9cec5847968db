/*
 * Checks MultipartReader by feeding the same bodies in many chunk sizes, so delimiters and header
 * blocks get split at every position, and checks which content types MultipartBoundary accepts.
 * read records each part and appends the data that follows it to that part's content.
 */
#include "server/multipart.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::server {
namespace {

struct Collected {
  std::vector<MultipartPart> parts;
  std::vector<std::string> contents;
  bool ok = true;
  bool done = false;
};

// Feeds `body` in chunks of `chunk` bytes.
Collected read(const std::string& boundary, const std::string& body, size_t chunk) {
  Collected c;
  MultipartReader r(
      boundary,
      [&](const MultipartPart& p) {
        c.parts.push_back(p);
        // Each part gets an empty content, so data appends to the part just reported; the preamble
        // is never reported, so back() always exists.
        c.contents.emplace_back();
      },
      [&](const char* d, size_t n) { c.contents.back().append(d, n); });
  for (size_t i = 0; i < body.size(); i += chunk) {
    // The earlier result is kept, so one failed chunk makes ok false for good.
    c.ok = r.Feed(body.data() + i, std::min(chunk, body.size() - i)) && c.ok;
  }
  c.done = r.Done();
  return c;
}

TEST(MultipartTest, ReadsPartsWhateverTheChunking) {
  // The content holds near-misses of the delimiter, also at chunk edges.
  std::string tricky = "a\r\n--xy-not\r\n-\r\n--x\r\n\r\n" + std::string(3000, 'q') + "\r\n--xy";
  std::string body =
      "preamble\r\n--xyz\r\n"
      "Content-Disposition: form-data; name=\"metadata\"\r\n\r\n"
      "{\"path\":\"a\"}\r\n--xyz\r\n"
      "content-disposition: form-data; name=file; filename=\"we \\\"ird\\\".txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      tricky + "\r\n--xyz\r\n\r\n\r\n--xyz--\r\nepilogue";
  // Chunks of 1 split every delimiter byte by byte; body.size() feeds it at once.
  for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(7), size_t(64), body.size()}) {
    Collected c = read("xyz", body, chunk);
    EXPECT_TRUE(c.ok) << chunk;
    EXPECT_TRUE(c.done) << chunk;
    ASSERT_EQ(c.parts.size(), 3u) << chunk;
    EXPECT_EQ(c.parts[0].Name, "metadata");
    EXPECT_EQ(c.contents[0], "{\"path\":\"a\"}");
    EXPECT_EQ(c.parts[1].Name, "file");
    EXPECT_EQ(c.parts[1].Filename, "we \"ird\".txt");
    EXPECT_EQ(c.parts[1].ContentType, "application/octet-stream");
    EXPECT_TRUE(c.contents[1] == tricky) << chunk;
    // The third part has an empty header block and no content.
    EXPECT_EQ(c.parts[2].Name, "");
    EXPECT_EQ(c.contents[2], "");
  }
}

TEST(MultipartTest, FlagsIncompleteAndMalformedBodies) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata";
  // A body cut short is not malformed, only not done.
  Collected truncated = read("b", head, 3);
  EXPECT_TRUE(truncated.ok);
  EXPECT_FALSE(truncated.done);

  Collected junkAfterBoundary = read("b", head + "\r\n--bXX", 4);
  EXPECT_FALSE(junkAfterBoundary.ok);
  EXPECT_FALSE(junkAfterBoundary.done);

  Collected headerWithoutColon = read("b", "--b\r\nnonsense\r\n\r\nx\r\n--b--", 4);
  EXPECT_FALSE(headerWithoutColon.ok);

  // 20000 bytes of one header line pass the 16 KiB header cap without a blank line.
  Collected endlessHeaders = read("b", "--b\r\nX: " + std::string(20000, 'h'), 512);
  EXPECT_FALSE(endlessHeaders.ok);
}

TEST(MultipartTest, BoundaryFromContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  // Mixed case, no space after ";", and a quoted boundary holding a space and ";".
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; charset=x; boundary=z9"), "z9");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')),
            std::nullopt);
  EXPECT_EQ(MultipartBoundary("application/json; boundary=abc"), std::nullopt);
}

}  // namespace
}  // namespace kiv::server
