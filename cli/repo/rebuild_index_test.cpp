#include "repo/rebuild_index.h"

#include <gtest/gtest.h>

namespace kiv::repo {
namespace {

std::string render(const Index& index) {
  std::string s;
  for (const auto& [path, e] : index) s += path + "=" + e.SHA256 + "/" + e.FileID + ";";
  return s;
}

TEST(RebuildIndexTest, RecordsWhatBothSidesHoldWithTheServersHash) {
  std::vector<sync::ManifestEntry> manifest{{.Path = "both.txt", .SHA256 = "local"},
                                            {.Path = "local-only.txt", .SHA256 = "l"}};
  std::vector<api::ServerFile> server{{"both.txt", "srv", 1, "f1"},
                                      {"hidden-locally.txt", "h", 1, "f2"},
                                      {"server-only.txt", "s", 1, "f3"}};
  auto exists = [](const std::string& p) { return p == "hidden-locally.txt"; };
  EXPECT_EQ(render(RebuildIndex(manifest, server, exists)),
            "both.txt=srv/f1;hidden-locally.txt=h/f2;");
  EXPECT_TRUE(RebuildIndex(manifest, {}, exists).empty());
}

TEST(RebuildIndexTest, UnsettledDifferencesKeepThePreviousEntry) {
  Index previous{{"edited-both.txt", {"old", "f1"}},
                 {"pushed.txt", {"old", "f2"}},
                 {"pulled.txt", {"old", "f3"}}};
  repo::LocalHashes local{{"edited-both.txt", "L"},
                          {"pushed.txt", "P"},
                          {"pulled.txt", "edited-after-pull"},
                          {"new-both.txt", "L"},
                          {"same.txt", "S"}};
  std::vector<api::ServerFile> server{{"edited-both.txt", "S2", 1, "g1"},
                                      {"pushed.txt", "P", 1, "g2"},
                                      {"pulled.txt", "D", 1, "g3"},
                                      {"new-both.txt", "S", 1, "g4"},
                                      {"same.txt", "S", 1, "g5"}};
  Transfers transferred{{"pushed.txt", {"P", ""}}, {"pulled.txt", {"D", "g3"}}};
  Index next = RebuildIndex({}, server, [](const std::string&) { return true; });
  KeepUnsettledEntries(next, previous, local, server, transferred);
  // edited-both: neither side transferred -> previous entry, so the next run sees a conflict.
  // new-both: differs and was never indexed -> no entry. pulled: transferred and the server
  // holds what was received -> the server's entry, so the later local edit shows as modified.
  EXPECT_EQ(render(next), "edited-both.txt=old/f1;pulled.txt=D/g3;pushed.txt=P/g2;same.txt=S/g5;");
}

// Another device changed the server between this run's transfer and the index refresh: the
// entry is what this run moved, so the next run sees a plain server change, never a conflict.
TEST(RebuildIndexTest, TransfersAreRecordedEvenWhenTheServerMovedOn) {
  struct Case {
    const char* name;
    std::vector<api::ServerFile> server;  // as listed after the transfer
    bool localExists;
    std::string want;
  } cases[] = {
      {"replaced since", {{"a.txt", "newer", 1, "g9"}}, true, "a.txt=moved/f1;"},
      {"deleted since", {}, true, "a.txt=moved/f1;"},
      {"still the same", {{"a.txt", "moved", 1, "g1"}}, true, "a.txt=moved/g1;"},
      {"deleted locally since, server unchanged",
       {{"a.txt", "moved", 1, "g1"}},
       false,
       "a.txt=moved/g1;"},
      {"gone on both sides", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo::LocalHashes local;
    if (c.localExists) local["a.txt"] = "moved";
    Index previous{{"a.txt", {"old", "f0"}}};
    Index next = RebuildIndex({}, c.server, [&](const std::string&) { return c.localExists; });
    KeepUnsettledEntries(next, previous, local, c.server, {{"a.txt", {"moved", "f1"}}});
    EXPECT_EQ(render(next), c.want);
  }
}

// A path the run left alone whose copy on one side vanished meanwhile keeps its entry, so the
// next run carries the deletion over instead of bringing the other copy back.
TEST(RebuildIndexTest, OneSidedPathsTheRunLeftAloneKeepTheirEntry) {
  Index previous{{"gone-on-server.txt", {"h1", "f1"}},
                 {"gone-locally.txt", {"h2", "f2"}},
                 {"planned.txt", {"h3", "f3"}},
                 {"gone-both.txt", {"h4", "f4"}}};
  repo::LocalHashes local{
      {"gone-on-server.txt", "h1"}, {"planned.txt", "h3"}, {"new-local.txt", "n"}};
  std::vector<api::ServerFile> server{{"gone-locally.txt", "h2", 1, "f2"}};
  Index next;
  KeepOneSidedEntries(next, previous, local, server, {"planned.txt"});
  EXPECT_EQ(render(next), "gone-locally.txt=h2/f2;gone-on-server.txt=h1/f1;");
}

// Lending the previous index its settled entries must not change the index a run writes.
TEST(RebuildIndexTest, SettledEntriesMoveOverFromThePreviousIndexAlone) {
  Index previous{{"settled.txt", {"s", "f1"}},    {"new-id.txt", {"n", "old-id"}},
                 {"edited.txt", {"e", "f3"}},     {"pulled.txt", {"old", "f4"}},
                 {"twice.txt", {"t", "f5"}},      {"one-sided.txt", {"o", "f6"}},
                 {"edited-both.txt", {"b", "f7"}}};
  std::vector<sync::ManifestEntry> manifest{{.Path = "edited-both.txt", .SHA256 = "b-local"},
                                            {.Path = "edited.txt", .SHA256 = "e2"},
                                            {.Path = "new-id.txt", .SHA256 = "n"},
                                            {.Path = "one-sided.txt", .SHA256 = "o"},
                                            {.Path = "pulled.txt", .SHA256 = "p"},
                                            {.Path = "settled.txt", .SHA256 = "s"},
                                            {.Path = "twice.txt", .SHA256 = "t"}};
  std::vector<api::ServerFile> server{{"edited-both.txt", "b-server", 1, "f7"},
                                      {"edited.txt", "e", 1, "f3"},
                                      {"new-id.txt", "n", 1, "new-id"},
                                      {"pulled.txt", "p", 1, "f4b"},
                                      {"settled.txt", "s", 1, "f1"},
                                      {"twice.txt", "t", 1, "f5"},
                                      {"twice.txt", "t2", 1, "f5b"}};
  repo::LocalHashes local;
  for (const auto& e : manifest) local[e.Path] = e.SHA256;
  Transfers transferred{{"pulled.txt", {"p", "f4b"}}};
  auto settle = [&](Index& prev, bool lend) {
    Index next = RebuildIndex(
        manifest, server, [](const std::string&) { return true; }, lend ? &prev : nullptr);
    KeepUnsettledEntries(next, prev, local, server, transferred);
    KeepOneSidedEntries(next, prev, local, server, {"pulled.txt"});
    return render(next);
  };
  Index copied = previous, lent = previous;
  EXPECT_EQ(settle(lent, true), settle(copied, false));
  // Only the entry every side agrees on moved; what later steps may ask for stayed.
  EXPECT_EQ(lent.size(), previous.size() - 1);
  EXPECT_FALSE(lent.contains("settled.txt"));
}

}  // namespace
}  // namespace kiv::repo
