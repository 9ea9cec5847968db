/*
 * Table-driven checks of the sync readers, the summary text and the enum text mappings. Each table
 * test loops over named cases under SCOPED_TRACE, so a failure names its case. The JSON inputs
 * cover malformed lines, missing or ill-typed fields, repeated events and CRLF endings, and fix
 * how each reader treats them.
 */
#include "sync/SyncModels.h"

#include <gtest/gtest.h>

namespace kiv::tray {
namespace {

using Local = PendingChange::ChangeType;
using Remote = RemoteChange::ChangeType;
using Action = SyncFileChange::Action;

// `.value()` throws if the text is not an event, so every input given here must be a JSON object
// with a text "type".
QJsonObject event(const char* json) { return parseEventLine(QString::fromUtf8(json)).value(); }

TEST(SyncModelsTest, ParseStatus) {
  struct Case {
    const char* name;
    QString output;
    bool withRemote;
    StatusReport report;
  };
  // The first line is not JSON and is skipped. The first status event has four entries, but two
  // lack a path or a change and are dropped, and "R" reads as Modified. A blank line, leading
  // spaces and a trailing CRLF check the trimming.
  const QString twoEvents =
      "WARN: not json\n"
      R"({"type":"status","changes":[{"path":"b.txt","change":"A"},{"path":"a.txt","change":"R"},)"
      R"({"path":"x"},{"change":"M"}],)"
      R"("remote":{"toPull":1,"changes":[{"path":"old","change":"P"}]}})"
      "\n\n  "
      R"({"type":"status","changes":[{"path":"c","change":"D"}],"remote":{"toPull":2,"toDelete":1,)"
      R"("conflicts":1,"changes":[{"path":"p","change":"X"},{"path":"d","change":"RD"},)"
      R"({"path":"c","change":"C"}]}})"
      "\r\n";
  // The two changes from the first event come before the one from the second, in output order.
  const QList<PendingChange> threeLocal{{"b.txt", "b.txt", Local::Added},
                                        {"a.txt", "a.txt", Local::Modified},
                                        {"c", "c", Local::Deleted}};
  // In the first case the remote block comes from the second event (toPull 2, toDelete 1,
  // conflicts 1), and the unknown code "X" reads as Pull.
  const Case cases[] = {
      {"changes concatenated, later remote block replaces earlier",
       twoEvents,
       true,
       {threeLocal,
        RemoteStatusInfo{
            2,
            1,
            1,
            {{"p", "p", Remote::Pull}, {"d", "d", Remote::Delete}, {"c", "c", Remote::Conflict}}}}},
      {"remote ignored unless asked for", twoEvents, false, {threeLocal, std::nullopt}},
      {"no remote key: absent even when asked",
       R"({"type":"status","changes":[{"path":"a","change":"M"}]})",
       true,
       {{{"a", "a", Local::Modified}}, std::nullopt}},
      {"remote null (check skipped): absent",
       R"({"type":"status","changes":null,"remote":null})",
       true,
       {}},
      {"server out of reach: said by a warning, the local changes still count",
       R"({"type":"warn","protocol":1,"message":"Remote check skipped: network error"})"
       "\n"
       R"({"type":"status","changes":[{"path":"a","change":"M"}],"remote":null})",
       true,
       {{{"a", "a", Local::Modified}}, std::nullopt, true}},
      {"other remote warnings are not offline",
       R"({"type":"warn","protocol":1,"message":"Remote check skipped: not authenticated"})"
       "\n"
       R"({"type":"status","changes":null,"remote":null})",
       true,
       {}},
      {"remote without changes: empty list",
       R"({"type":"status","remote":{"toPull":3}})",
       true,
       {{}, RemoteStatusInfo{3, 0, 0, {}}}},
      {"ill-typed changes list contributes nothing",
       R"({"type":"status","changes":[{"path":"a","change":"A"},5]})",
       false,
       {}},
      {"other events ignored", R"({"type":"success","message":"Everything up to date"})", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseStatus(c.output, c.withRemote), c.report);
  }
}

TEST(SyncModelsTest, ParseComplete) {
  struct Case {
    const char* name;
    const char* json;
    qint64 pushed, pulled, deleted;
    QList<std::pair<QString, Action>> files;
  };
  // In the first case deleted is 2 + 1 + 1 = 4. In the second, the JSON lists the file keys in a
  // different order from the expectation, because the order of appends fixes the list order;
  // deleted is 1 + 1 = 2 since "deleted" is absent. In the third, "3" and 1.5 count as 0, and a
  // list with a number in it adds no files at all.
  const Case cases[] = {
      {"deleted sums three counts",
       R"({"type":"complete","deletedServer":2,"deletedLocal":1,"deleted":1})",
       0,
       0,
       4,
       {}},
      {"file changes in order",
       R"({"type":"complete","pushed":2,"pulled":1,"deletedServer":1,"deletedLocal":1,)"
       R"("deletedLocalFiles":["l"],"deletedServerFiles":["s"],"pulledFiles":["q"],)"
       R"("pushedFiles":["a","b"],"deletedFiles":["d"]})",
       2,
       1,
       2,
       {{"a", Action::Pushed},
        {"b", Action::Pushed},
        {"q", Action::Pulled},
        {"d", Action::Deleted},
        {"s", Action::Deleted},
        {"l", Action::Deleted}}},
      {"ill-typed list and counts",
       R"({"type":"complete","pushed":"3","pulled":1.5,"pushedFiles":["a",1]})",
       0,
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncResult result = parseComplete(event(c.json));
    EXPECT_EQ(result.pushed, c.pushed);
    EXPECT_EQ(result.pulled, c.pulled);
    EXPECT_EQ(result.deleted, c.deleted);
    EXPECT_EQ(result.unchanged, 0);
    EXPECT_EQ(result.error, std::nullopt);
    QList<std::pair<QString, Action>> files;
    for (const SyncFileChange& change : result.fileChanges)
      files.append({change.path, change.action});
    EXPECT_EQ(files, c.files);
  }
  // The same path twice still yields two distinct ids.
  SyncResult twice = parseComplete(event(R"({"type":"complete","pushedFiles":["a","a"]})"));
  EXPECT_NE(twice.fileChanges[0].id, twice.fileChanges[1].id);
}

TEST(SyncModelsTest, ParseConflictRename) {
  auto rename = parseConflictRename(
      event(R"({"type":"resolved","file":"a.txt","renamedTo":"a (conflict).txt",)"
            R"("resolution":"keep-both"})"));
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(rename->original, "a.txt");
  EXPECT_EQ(rename->renamedTo, "a (conflict).txt");
  EXPECT_FALSE(rename->id.isEmpty());
  // Missing "renamedTo", an empty "file" and a missing "file" must each yield nothing.
  for (const char* json : {R"({"type":"conflict","file":"a","conflictType":"both_modified"})",
                           R"({"type":"resolved","file":"","renamedTo":"b"})",
                           R"({"type":"resolved","renamedTo":"b"})"}) {
    EXPECT_EQ(parseConflictRename(event(json)), std::nullopt) << json;
  }
}

TEST(SyncModelsTest, ParsePlan) {
  struct Case {
    const char* name;
    QString output;
    std::optional<SyncPreview> preview;
  };
  // The unrelated "entries" key is ignored. A conflict-file list with a non-text element becomes
  // empty while "conflicts" stays 1, and a "type" of 1 hides the event from parsePlan.
  const Case cases[] = {
      {"first plan wins",
       "{\"type\":\"progress\",\"message\":\"x\"}\n"
       R"({"type":"plan","toPush":1,"toPull":2,"toDeleteServer":3,"toDeleteLocal":4,"conflicts":2,)"
       R"("conflictFiles":["a","b"],"entries":null})"
       "\n"
       R"({"type":"plan","toPush":9})",
       SyncPreview{1, 2, 3, 4, 2, {"a", "b"}}},
      {"missing fields are zero", R"({"type":"plan"})", SyncPreview{}},
      {"conflict files not all texts", R"({"type":"plan","conflicts":1,"conflictFiles":["a",2]})",
       SyncPreview{0, 0, 0, 0, 1, {}}},
      {"no plan", "{\"type\":\"success\",\"message\":\"x\"}\nnot json", std::nullopt},
      {"event without text type skipped", R"({"type":1,"toPush":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePlan(c.output), c.preview);
  }
}

TEST(SyncModelsTest, Summary) {
  struct Case {
    SyncResult result;
    QString text;
  };
  // Non-zero counts on a failed result check that the error text takes precedence.
  SyncResult failed = SyncResult::failure("Network unavailable");
  failed.pushed = 3;
  const Case cases[] = {
      {{}, "Everything up to date"},
      {{.pulled = 2}, "2 pulled"},
      {{.pushed = 1, .pulled = 2, .deleted = 3}, "1 pushed, 2 pulled, 3 deleted"},
      {{.pushed = 4, .deleted = 1}, "4 pushed, 1 deleted"},
      {failed, "Sync failed: Network unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.result), c.text);
}

TEST(SyncModelsTest, EnumTexts) {
  for (auto type : {Local::Added, Local::Modified, Local::Deleted}) {
    EXPECT_EQ(pendingChangeTypeFromText(toText(type)), type);
  }
  for (auto type : {Remote::Pull, Remote::Delete, Remote::Conflict}) {
    EXPECT_EQ(remoteChangeTypeFromText(toText(type)), type);
  }
  EXPECT_EQ(toText(Action::Pulled), "pulled");
  // Text lookup is case-sensitive, so "Pushed" matches nothing.
  EXPECT_EQ(syncFileActionFromText("Pushed"), std::nullopt);
  // Error states are compared by message; all other kinds are compared by kind alone.
  EXPECT_EQ(SyncState::error("a"), SyncState::error("a"));
  EXPECT_NE(SyncState::error("a"), SyncState::error("b"));
  EXPECT_NE(SyncState::idle(), SyncState::syncing());
}

}  // namespace
}  // namespace kiv::tray
