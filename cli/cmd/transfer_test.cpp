#include "cmd/transfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::cmd {
namespace {

// The engine's reports reach the tray as the same events the printer always wrote for them.
TEST(PrinterStatusTest, ReportsBecomeEvents) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    output::Printer printer{true, false, [&](std::string_view s) { lines.emplace_back(s); },
                            [&](std::string_view s) { lines.emplace_back(s); }};
    PrinterStatus status{printer};
    c.report(status);
    EXPECT_EQ(lines, std::vector<std::string>{c.want + "\n"});
  }
}

}  // namespace
}  // namespace kiv::cmd
