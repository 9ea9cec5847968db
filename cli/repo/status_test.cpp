#include "repo/status.h"

#include <gtest/gtest.h>

namespace kiv::repo {
namespace {

sync::ManifestEntry local(std::string path, std::string hash) {
  return {.Path = std::move(path), .SHA256 = std::move(hash)};
}

std::string render(const std::vector<Change>& changes) {
  std::string s;
  for (const auto& c : changes) s += std::string(ToString(c.ChangeType)) + " " + c.Path + ";";
  return s;
}

std::string render(const RemoteStatus& st) {
  std::string s;
  for (const auto& c : st.Changes) s += std::string(ToString(c.ChangeType)) + " " + c.Path + ";";
  return s;
}

TEST(StatusTest, LocalChangesAgainstIndexSortedByPath) {
  Index index{{"same.txt", {"h1", "f1"}}, {"mod.txt", {"old", "f2"}}, {"gone.txt", {"h3", "f3"}}};
  std::vector<sync::ManifestEntry> manifest{local("z-new.txt", "h4"), local("mod.txt", "new"),
                                            local("same.txt", "h1"), local("a-new.txt", "h5")};
  auto changes = ComputeStatusFromManifest(manifest, index);
  EXPECT_EQ(render(changes), "A a-new.txt;D gone.txt;M mod.txt;A z-new.txt;");
  EXPECT_EQ(changes[1].SHA256, "");
  EXPECT_EQ(changes[2].SHA256, "new");
  EXPECT_TRUE(ComputeStatusFromManifest({}, {}).empty());
}

TEST(StatusTest, RemoteStatusTable) {
  // index: what both sides had at the last sync.
  Index index{
      {"unchanged.txt", {"i", "f"}},          // server same as index: nothing
      {"srv-changed.txt", {"i", "f"}},        // server changed, local unchanged: P
      {"both-changed.txt", {"i", "f"}},       // server and local changed: C
      {"del-local-chg-srv.txt", {"i", "f"}},  // deleted locally, changed on server: P
      {"srv-deleted.txt", {"i", "f"}},        // deleted on server, unchanged locally: RD
      {"both-deleted.txt", {"i", "f"}},       // deleted on both sides: RD
      {"mod-local-del-srv.txt", {"i", "f"}},  // modified locally, deleted on server: C
  };
  std::vector<sync::ManifestEntry> manifest{
      local("unchanged.txt", "i"),         local("srv-changed.txt", "i"),
      local("both-changed.txt", "L"),      local("srv-deleted.txt", "i"),
      local("mod-local-del-srv.txt", "L"), local("local-only.txt", "x"),
      local("untracked-same.txt", "S"),
  };
  std::vector<api::ServerFile> server{
      {"unchanged.txt", "i", 1, "f"},      {"srv-changed.txt", "S2", 1, "f"},
      {"both-changed.txt", "S2", 1, "f"},  {"del-local-chg-srv.txt", "S2", 1, "f"},
      {"untracked-same.txt", "S", 1, "f"},  // not in the index: P even though identical
      {"new-on-server.txt", "n", 1, "f"},
  };
  RemoteStatus st = ComputeRemoteStatus(manifest, index, server);
  EXPECT_EQ(render(st),
            "C both-changed.txt;RD both-deleted.txt;P del-local-chg-srv.txt;"
            "C mod-local-del-srv.txt;P new-on-server.txt;P srv-changed.txt;RD srv-deleted.txt;"
            "P untracked-same.txt;");
  EXPECT_EQ(st.ToPull, 4);
  EXPECT_EQ(st.ToDelete, 2);
  EXPECT_EQ(st.Conflicts, 2);
}

}  // namespace
}  // namespace kiv::repo
