/*
 * Checks the sync planner against every row of its three-way decision table and against its
 * ordering and one-list-per-path rules, then checks plan filtering, conflict resolution, pull-time
 * conflict handling and the enum text conversions. Sides turns per-path hash triples into the
 * three inputs with fixed sizes and file ids, so each expected action can be written out field by
 * field and compared whole. The helpers paths, allActions and listFor read results back out of a
 * plan. planWithEveryConflict gives the resolution tests one shared plan holding a conflict of
 * each type beside an ordinary push and pull.
 */
#include "sync/bidirectional.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kiv::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Type = SyncActionType;

// Builds the three inputs from "path: hash" style lists; an empty hash means "absent".
struct Sides {
  // Every local entry gets Size 7 and every server entry Size 9, so an expected Size of 7 shows
  // the local size was taken, and 9 appearing in no expected action shows that pulls and index
  // updates leave Size at zero.
  std::vector<ManifestEntry> local;
  std::map<std::string, SyncIndexEntry> index;
  std::vector<api::ServerFile> server;

  Sides& add(const std::string& path, const std::string& l, const std::string& i,
             const std::string& s) {
    if (!l.empty()) local.push_back({.Path = path, .SHA256 = l, .Size = 7});
    // The index's FileID "old-<path>" appears in no expected action, so the table also shows that
    // actions carry the server's "F-<path>" or nothing.
    if (!i.empty()) index[path] = {.SHA256 = i, .FileID = "old-" + path};
    if (!s.empty()) server.push_back({.Path = path, .SHA256 = s, .Size = 9, .FileID = "F-" + path});
    return *this;
  }
  // The plan is recomputed on each call, so a test may edit local or server between calls and plan
  // again, as the duplicate-server check does.
  SyncPlan plan() const { return ComputeSyncPlan(local, index, server); }
};

std::vector<std::string> paths(const std::vector<SyncAction>& list) {
  std::vector<std::string> out;
  for (const SyncAction& a : list) out.push_back(a.Path);
  return out;
}

// Every action of the plan, whatever list it is in.
std::vector<SyncAction> allActions(const SyncPlan& p) {
  std::vector<SyncAction> out;
  // The lists are concatenated in a fixed order, so a path planned in two lists appears twice in
  // the result, which the uniqueness check relies on.
  for (const auto* list : {&p.ToPush, &p.ToPull, &p.ToDeleteServer, &p.ToDeleteLocal, &p.Conflicts,
                           &p.ToUpdateIndex}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

const std::vector<SyncAction>& listFor(const SyncPlan& p, SyncActionType t) {
  switch (t) {
    case Type::Push:
      return p.ToPush;
    case Type::Pull:
      return p.ToPull;
    case Type::DeleteServer:
      return p.ToDeleteServer;
    case Type::DeleteLocal:
      return p.ToDeleteLocal;
    case Type::Conflict:
      return p.Conflicts;
    case Type::UpdateIndex:
      return p.ToUpdateIndex;
  }
  // Reached only for a value outside the six enumerators; it falls back to ToPush.
  return p.ToPush;
}

// Each case plans a single path "f" from its local, index and server hashes; equal letters mean
// equal content, and the index letter is the state both sides had after the last sync.
TEST(ComputeSyncPlanTest, EveryRowOfTheTable) {
  const std::string F = "F-f";
  struct Case {
    const char* name;
    const char *l, *i, *s;
    std::optional<SyncAction> want;  // nothing: no action at all
  };
  // Fills in Path and Action so each row lists only the fields that action type sets; every field
  // left out must be empty or zero in the result.
  auto act = [](Type t, SyncAction a) {
    a.Path = "f";
    a.Action = t;
    return a;
  };
  auto conflict = [](ConflictType c, SyncAction a) {
    a.Path = "f";
    a.Action = Type::Conflict;
    a.ConflictType = c;
    return a;
  };
  const Case cases[] = {
      {"new local", "A", "", "", act(Type::Push, {.SHA256 = "A", .Size = 7})},
      {"added alike", "A", "", "A", act(Type::UpdateIndex, {.SHA256 = "A", .FileID = F})},
      {"both added", "A", "", "B",
       conflict(ConflictType::BothAdded,
                {.Size = 7, .FileID = F, .LocalHash = "A", .ServerHash = "B"})},
      {"deleted on server", "A", "A", "", act(Type::DeleteLocal, {})},
      {"local mod, server del", "B", "A", "",
       conflict(ConflictType::LocalModServerDel, {.Size = 7, .LocalHash = "B"})},
      {"in step", "A", "A", "A", std::nullopt},
      {"changed locally", "B", "A", "A", act(Type::Push, {.SHA256 = "B", .Size = 7})},
      {"changed on server", "A", "A", "B", act(Type::Pull, {.SHA256 = "B", .FileID = F})},
      {"changed alike", "B", "A", "B", act(Type::UpdateIndex, {.SHA256 = "B", .FileID = F})},
      {"both modified", "B", "A", "C",
       conflict(ConflictType::BothModified,
                {.Size = 7, .FileID = F, .LocalHash = "B", .ServerHash = "C"})},
      {"new on server", "", "", "A", act(Type::Pull, {.SHA256 = "A", .FileID = F})},
      {"deleted locally", "", "A", "A", act(Type::DeleteServer, {})},
      {"local del, server mod", "", "A", "B",
       conflict(ConflictType::LocalDelServerMod, {.FileID = F, .ServerHash = "B"})},
      {"deleted on both sides", "", "A", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh Sides per case, so no row's inputs leak into the next.
    SyncPlan plan = Sides().add("f", c.l, c.i, c.s).plan();
    std::vector<SyncAction> got = allActions(plan);
    if (!c.want) {
      EXPECT_THAT(got, IsEmpty()) << c.name;
      EXPECT_TRUE(plan.IsEmpty()) << c.name;
      continue;
    }
    // ASSERT ends the whole test at the first row with the wrong number of actions, leaving the
    // later rows unchecked.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], *c.want) << c.name;
    // The action must also sit in the list that matches its own type, not merely somewhere in the
    // plan.
    EXPECT_THAT(listFor(plan, c.want->Action), ElementsAre(*c.want)) << c.name;
  }
}

TEST(ComputeSyncPlanTest, ListsAreSortedAndHoldEachPathOnce) {
  // Each line below is one path's local, index and server hash; "I" on two sides means both match
  // the index.
  Sides sides;
  // The server lists in its own order; the plan must not depend on it.
  sides.add("z.txt", "", "", "S")
      .add("b/new.txt", "", "", "S")
      .add("a.txt", "", "", "S")
      .add("m.txt", "L", "", "")
      .add("c.txt", "L", "", "")
      .add("d.txt", "L", "I", "S")
      .add("e.txt", "I", "I", "")
      .add("g.txt", "", "I", "I")
      .add("gone.txt", "", "I", "");
  // Put at the front with no Size, so the manifest itself is out of path order as well as the
  // server listing.
  sides.local.insert(sides.local.begin(), {.Path = "B.txt", .SHA256 = "L"});
  SyncPlan plan = sides.plan();
  EXPECT_THAT(paths(plan.ToPull), ElementsAre("a.txt", "b/new.txt", "z.txt"));
  EXPECT_THAT(paths(plan.ToPush), ElementsAre("B.txt", "c.txt", "m.txt"));
  // d.txt differs on all three sides, so it is a both-modified conflict; e.txt is unchanged
  // locally but gone from the server, so it is deleted locally; g.txt is the reverse.
  EXPECT_THAT(paths(plan.Conflicts), ElementsAre("d.txt"));
  EXPECT_THAT(paths(plan.ToDeleteLocal), ElementsAre("e.txt"));
  EXPECT_THAT(paths(plan.ToDeleteServer), ElementsAre("g.txt"));
  EXPECT_EQ(plan.ConflictPaths(), std::vector<std::string>{"d.txt"});
  EXPECT_TRUE(plan.HasConflicts());

  std::set<std::string> seen;
  for (const SyncAction& a : allActions(plan)) {
    EXPECT_TRUE(seen.insert(a.Path).second) << a.Path << " planned twice";
  }
  // gone.txt exists only in the index, so it produces no action at all.
  EXPECT_FALSE(seen.contains("gone.txt"));

  // A server listing a path twice still yields one action for it.
  sides.server.push_back({.Path = "a.txt", .SHA256 = "S", .FileID = "dup"});
  // The duplicate carries a different FileID, "dup", yet a.txt is still pulled once and keeps its
  // place in the sorted list.
  EXPECT_THAT(paths(sides.plan().ToPull), ElementsAre("a.txt", "b/new.txt", "z.txt"));
}

TEST(ComputeSyncPlanTest, EmptyInputsGiveAnEmptyPlan) {
  SyncPlan plan = ComputeSyncPlan({}, {}, {});
  EXPECT_TRUE(plan.IsEmpty());
  EXPECT_FALSE(plan.HasConflicts());
  // An index entry with nothing local and nothing on the server is a deletion both sides already
  // agree on.
  SyncPlan onlyIndex = Sides().add("x", "", "I", "").plan();
  EXPECT_TRUE(onlyIndex.IsEmpty());
}

TEST(SyncPlanTest, FilterByPathsNarrowsOnlyOutboundAndConflicts) {
  SyncPlan plan = Sides()
                      .add("a.txt", "L", "I", "I")  // push
                      .add("b.txt", "L", "I", "I")  // push
                      .add("c.txt", "I", "I", "S")  // pull
                      .add("d.txt", "", "I", "I")   // delete-server
                      .add("e.txt", "I", "I", "")   // delete-local
                      .add("f.txt", "L", "I", "S")  // conflict
                      .add("g.txt", "L", "", "L")   // update-index
                      .add("h.txt", "", "I", "I")   // delete-server
                      .add("k.txt", "L", "", "S")   // conflict
                      .plan();
  // c.txt is a pull, which filtering never touches, so listing it here changes nothing; a.txt,
  // f.txt and h.txt keep one entry from each narrowed list.
  plan.FilterByPaths({"a.txt", "f.txt", "h.txt", "c.txt"});
  EXPECT_THAT(paths(plan.ToPush), ElementsAre("a.txt"));
  EXPECT_THAT(paths(plan.ToDeleteServer), ElementsAre("h.txt"));
  EXPECT_THAT(paths(plan.Conflicts), ElementsAre("f.txt"));
  EXPECT_THAT(paths(plan.ToPull), ElementsAre("c.txt"));
  // e.txt and g.txt are outside the set yet stay, since local deletions and index updates are not
  // filtered.
  EXPECT_THAT(paths(plan.ToDeleteLocal), ElementsAre("e.txt"));
  EXPECT_THAT(paths(plan.ToUpdateIndex), ElementsAre("g.txt"));

  // The set holds exact paths: a pull outside it stays, a push outside it goes.
  SyncPlan other = Sides().add("b.txt", "I", "I", "S").add("c.txt", "L", "I", "I").plan();
  // None of this plan's paths is in the set, so the push is dropped while the pull survives.
  other.FilterByPaths({"a.txt"});
  EXPECT_THAT(paths(other.ToPull), ElementsAre("b.txt"));
  EXPECT_THAT(other.ToPush, IsEmpty());
}

// One conflict of each type, plus an ordinary push of z.md and pull of y.md.
SyncPlan planWithEveryConflict() {
  // a.md differs on all three sides, b.md was added on both sides, c.md was changed locally and
  // deleted on the server, d.md the reverse; z.md and y.md give one plain push and one plain pull.
  return Sides()
      .add("a.md", "L", "I", "S")  // both_modified
      .add("b.md", "L", "", "S")   // both_added
      .add("c.md", "L", "I", "")   // local_mod_server_del
      .add("d.md", "", "I", "S")   // local_del_server_mod
      .add("z.md", "L", "I", "I")
      .add("y.md", "I", "I", "S")
      .plan();
}

TEST(SyncPlanTest, ResolveConflicts) {
  SyncPlan mine = planWithEveryConflict();
  ASSERT_EQ(mine.Conflicts.size(), 4u);
  mine.ResolveConflicts(ResolveStrategy::KeepMine);
  EXPECT_FALSE(mine.HasConflicts());
  // A resolved push carries the conflict's local hash and local size, so d.md, with no local file,
  // becomes a push with an empty hash and size zero.
  auto push = [](const char* path, const char* hash, int64_t size) {
    return SyncAction{.Path = path, .Action = Type::Push, .SHA256 = hash, .Size = size};
  };
  // Resolved pushes follow the sorted ones; d.md has no local file behind it.
  EXPECT_THAT(mine.ToPush,
              ElementsAre(push("z.md", "L", 7), push("a.md", "L", 7), push("b.md", "L", 7),
                          push("c.md", "L", 7), push("d.md", "", 0)));
  EXPECT_THAT(paths(mine.ToPull), ElementsAre("y.md"));

  // A resolved pull carries the server hash and FileID and leaves Size at zero, like an ordinary
  // pull.
  auto pull = [](const char* path) {
    return SyncAction{
        .Path = path, .Action = Type::Pull, .SHA256 = "S", .FileID = std::string("F-") + path};
  };
  // Keep-theirs and keep-both must produce identical plans here, with the three pulls appended
  // after y.md in conflict order.
  for (ResolveStrategy s : {ResolveStrategy::KeepTheirs, ResolveStrategy::KeepBoth}) {
    SyncPlan theirs = planWithEveryConflict();
    theirs.ResolveConflicts(s);
    EXPECT_FALSE(theirs.HasConflicts());
    // c.md is gone from the server: nothing to download, the local file stays as it is.
    EXPECT_THAT(theirs.ToPull, ElementsAre(pull("y.md"), pull("a.md"), pull("b.md"), pull("d.md")))
        << ToString(s);
    EXPECT_THAT(paths(theirs.ToPush), ElementsAre("z.md")) << ToString(s);
  }
}

TEST(SyncPlanTest, PullConflictResolutionPerType) {
  // The conflicts arrive sorted by path, a.md to d.md, and both result lists keep that order.
  PullResolution r = PullConflictResolution(planWithEveryConflict().Conflicts);
  // Local files exist for both_modified, both_added and local_mod_server_del; the server still
  // holds all but local_mod_server_del.
  EXPECT_THAT(r.MoveAside, ElementsAre("a.md", "b.md", "c.md"));
  // ASSERT stops here so the loop below never compares against a short list.
  ASSERT_EQ(r.Pulls.size(), 3u);
  EXPECT_THAT(paths(r.Pulls), ElementsAre("a.md", "b.md", "d.md"));
  for (const SyncAction& a : r.Pulls) {
    EXPECT_EQ(
        a,
        (SyncAction{.Path = a.Path, .Action = Type::Pull, .SHA256 = "S", .FileID = "F-" + a.Path}));
  }
}

TEST(SyncPlanTest, EnumTexts) {
  // Each text must map to its value and back again.
  for (auto [t, text] : {std::pair{Type::Push, "push"},
                         {Type::Pull, "pull"},
                         {Type::DeleteServer, "delete-server"},
                         {Type::DeleteLocal, "delete-local"},
                         {Type::Conflict, "conflict"},
                         {Type::UpdateIndex, "update-index"}}) {
    EXPECT_EQ(ToString(t), text);
    EXPECT_EQ(SyncActionTypeFromString(text), t);
  }
  for (auto [t, text] : {std::pair{ConflictType::BothAdded, "both_added"},
                         {ConflictType::BothModified, "both_modified"},
                         {ConflictType::LocalModServerDel, "local_mod_server_del"},
                         {ConflictType::LocalDelServerMod, "local_del_server_mod"}}) {
    EXPECT_EQ(ToString(t), text);
    EXPECT_EQ(ConflictTypeFromString(text), t);
  }
  EXPECT_EQ(ResolveStrategyFromString("keep-mine"), ResolveStrategy::KeepMine);
  EXPECT_EQ(ResolveStrategyFromString("keep-theirs"), ResolveStrategy::KeepTheirs);
  EXPECT_EQ(ResolveStrategyFromString("keep-both"), ResolveStrategy::KeepBoth);
  // Matching is exact: a different case, a trailing space or an empty text all give nothing.
  for (const char* bad : {"keep-all", "", "Keep-Mine", "keep-mine "}) {
    EXPECT_EQ(ResolveStrategyFromString(bad), std::nullopt) << bad;
  }
  // Only the full names count; "delete" alone matches neither delete action.
  EXPECT_EQ(SyncActionTypeFromString("delete"), std::nullopt);
}

}  // namespace
}  // namespace kiv::sync
