// What the connection layer reads from a request's head before the HTTP library sees it, and
// the rate floor it holds bodies to.
#include "server/http_conn.h"

#include <gtest/gtest.h>

namespace kiv::server {
namespace {

TEST(ScanRequestHeadTest, FindsTheEndAndWhatItSaysAboutTheBody) {
  struct Case {
    std::string name, data;
    size_t length;
    std::optional<uint64_t> contentLength;
    bool encoded, expect;
  } cases[] = {
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", 0, {}, false, false},
      {"bare", "GET / HTTP/1.1\r\n\r\nGET /next", 18, {}, false, false},
      {"length, any case, spaces", "POST / HTTP/1.1\r\ncontent-LENGTH:  12 \r\n\r\nbody", 41, 12,
       false, false},
      {"first length counts", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n",
       57, 5, false, false},
      {"length not a number",
       "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
       39,
       {},
       false,
       false},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 39, {}, false, false},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 66,
       3, true, false},
      {"expect", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", 60, 3,
       false, true},
      {"a value that only mentions a name",
       "GET / HTTP/1.1\r\nX-Note: Content-Length: 4\r\n\r\n",
       45,
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head = ScanRequestHead(c.data);
    EXPECT_EQ(head.Length, c.length);
    EXPECT_EQ(head.ContentLength, c.contentLength);
    EXPECT_EQ(head.Encoded, c.encoded);
    EXPECT_EQ(head.ExpectContinue, c.expect);
  }
}

TEST(RateFloorTest, BytesBuyWaitingUpToTheStallTimeout) {
  ConnectionLimits limits{.MinRate = 1000, .StallTimeout = 2};
  // Banked time is capped: a fast start does not pay for a long trickle afterwards.
  RateFloor floor(limits);
  floor.Moved(1'000'000);
  EXPECT_DOUBLE_EQ(floor.Left(), 2);
  // Above the floor (1500 bytes per second of waiting) it never runs out...
  for (int i = 0; i < 100; ++i) {
    floor.Waited(0.1);
    floor.Moved(150);
  }
  EXPECT_GT(floor.Left(), 1.9);
  // ...below it (500 bytes per second) it does, after about 2 / (1 - 0.5) seconds.
  int steps = 0;
  while (floor.Left() > 0 && steps < 1000) {
    floor.Waited(0.1);
    floor.Moved(50);
    ++steps;
  }
  EXPECT_NEAR(steps, 40, 1);
}

}  // namespace
}  // namespace kiv::server
