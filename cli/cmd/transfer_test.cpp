/*
 * Tests the printer-backed status reporter and the parsing of the transfer flags. Each test is
 * table-driven or loops over modes: one report or one flag value goes through the code, and the
 * printer's captured output or the parsed result is compared, with SCOPED_TRACE naming the failing
 * case.
 */
#include "cmd/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::cmd {
namespace {

// The engine's reports reach the tray as the same events the printer always wrote for them.
TEST(PrinterStatusTest, ReportsBecomeEvents) {
  // One engine report, called through the base interface so that it reaches the overrides, and the
  // single JSON line it must produce.
  struct Case {
    const char* name;
    std::function<void(sync::TransferStatus&)> report;
    std::string want;
  } cases[] = {
      {"pull", [](auto& s) { s.PullStarted("a/b/c.txt", 1, 2); },
       R"({"type":"pull","protocol":1,"file":"a/b/c.txt","current":1,"total":2})"},
      {"push", [](auto& s) { s.PushStarted("c.md", 3, 3); },
       R"({"type":"push","protocol":1,"file":"c.md","current":3,"total":3})"},
      {"unsafe", [](auto& s) { s.UnsafePathSkipped("link/victim.txt"); },
       R"({"type":"warn","protocol":1,"message":"Skipping link/victim.txt: unsafe path"})"},
      {"skipped", [](auto& s) { s.FileSkipped("edited.txt", "it changed during the sync"); },
       R"({"type":"warn","protocol":1,"message":"Skipped edited.txt: it changed during the sync"})"},
      {"interrupted", [](auto& s) { s.PushInterrupted(1, 3); },
       R"({"type":"warn","protocol":1,"message":"Push interrupted. 1 of 3 files pushed."})"},
      {"bytes", [](auto& s) { s.BytesMoved("big.bin", 5, 10, std::chrono::milliseconds(250)); },
       R"({"type":"transfer","protocol":1,"file":"big.bin","bytesDone":5,"total":10})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // With the first flag set the lines come out as JSON events. Both sinks append to the same
    // vector, so a report counts whichever sink it uses.
    output::Printer printer{true, false, [&](std::string_view s) { lines.emplace_back(s); },
                            [&](std::string_view s) { lines.emplace_back(s); }};
    PrinterStatus status{printer};
    c.report(status);
    // Each report must give exactly one newline-terminated line; a second line or a missing one
    // fails the case.
    EXPECT_EQ(lines, std::vector<std::string>{c.want + "\n"});
  }
}

// On a terminal a large transfer keeps one line, rewritten in place and cleared when the
// transfer ends or another line comes; elsewhere it writes nothing.
TEST(PrinterStatusTest, ByteProgressOnATerminal) {
  // Both modes get the same sequence of calls, so any difference in output comes only from the
  // terminal flag.
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "pipe");
    std::string out;
    output::Printer printer{false, tty, [&](std::string_view s) { out += s; },
                            [&](std::string_view s) { out += s; }};
    PrinterStatus status{printer};
    // 4 MiB of 12 MiB after 2 s gives 2 MiB/s with 8 MiB left, so 0:04. At 6 MiB after 3 s the
    // rate is still 2 MiB/s with 6 MiB left, so 0:03.
    status.BytesMoved("big.bin", 4 << 20, 12 << 20, std::chrono::seconds(2));
    status.BytesMoved("big.bin", 6 << 20, 12 << 20, std::chrono::seconds(3));
    // A line from another report first clears the progress line and then prints on a line of its
    // own; the next BytesMoved starts a fresh progress line.
    status.PushStarted("next.txt", 2, 2);
    status.BytesMoved("big.bin", 8 << 20, 12 << 20, std::chrono::seconds(4));
    status.TransferEnded("big.bin");
    // The second TransferEnded adds nothing, since the expected output ends with a single clear.
    status.TransferEnded("big.bin");
    if (!tty) {
      // Off a terminal, byte progress and TransferEnded write nothing, so only the push line is
      // left.
      EXPECT_EQ(out, "... Pushing next.txt (2/2)\n");
      continue;
    }
    EXPECT_EQ(out,
              "\r\x1b[2m…\x1b[0m big.bin  4.0 MiB / 12.0 MiB  2.0 MiB/s  0:04 left\x1b[K"
              "\r\x1b[2m…\x1b[0m big.bin  6.0 MiB / 12.0 MiB  2.0 MiB/s  0:03 left\x1b[K"
              "\r\x1b[K\x1b[2m…\x1b[0m Pushing next.txt (2/2)\n"
              "\r\x1b[2m…\x1b[0m big.bin  8.0 MiB / 12.0 MiB  2.0 MiB/s  0:02 left\x1b[K"
              "\r\x1b[K");
  }
}

TEST(TransferFlagsTest, Values) {
  struct Case {
    std::string value;
    std::optional<int> transfers;
    std::optional<int64_t> rate;
  } cases[] = {
      {"1", 1, 1},
      {"4", 4, 4},
      {"64", 64, 64},
      {"65", std::nullopt, 65},
      {"0", std::nullopt, 0},
      {"500K", std::nullopt, 500 << 10},
      {"2m", std::nullopt, 2 << 20},
      {"3G", std::nullopt, int64_t{3} << 30},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"1.5M", std::nullopt, std::nullopt},
      {"K", std::nullopt, std::nullopt},
      {"2MB", std::nullopt, std::nullopt},
      {" 2", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"9000000000000G", std::nullopt, std::nullopt},
  };
  // Both bounds are covered. 65 is past kMaxTransfers and 0 is below 1, yet both are valid rates,
  // with 0 meaning no limit. Signs, spaces, fractions, a bare suffix and a two-letter suffix fail
  // both. 99999999999999999999 overflows int64 as digits alone, and 9000000000000G overflows only
  // once multiplied by 2^30.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseTransfers(c.value), c.transfers);
    EXPECT_EQ(parseRate(c.value), c.rate);
  }
}

}  // namespace
}  // namespace kiv::cmd
