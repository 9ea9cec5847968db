/*
 * Tests Printer's two output modes against exact bytes. In JSON mode each event must be one
 * newline-terminated JSON object on stdout, whatever the tty flag. In human mode each line is its
 * own write, sent to stdout or stderr, with colour depending on the tty flag and the kind of line.
 * Capture stands in for the two writers and records every call, so a test checks both the text and
 * the number of writes. Parameterized suites pair an operation with its expected output,
 * EncodeEvent is checked directly for key order, and NewPrinter is run against a redirected
 * descriptor 1.
 */
#include "output/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "output/event_json.h"

namespace kiv::output {
namespace {

// Terminal escape sequences spliced into the expected human-mode strings; every coloured fragment
// in the expectations below is written as colour, text, then R, so the tests compare these bytes
// exactly rather than rendered colour.
const std::string G = "\x1b[32m";
const std::string B = "\x1b[34m";
const std::string Y = "\x1b[33m";
const std::string Rd = "\x1b[31m";
const std::string D = "\x1b[2m";
const std::string R = "\x1b[0m";

using Op = std::function<void(Printer&)>;
using Lines = std::vector<std::string>;

// Every Writer call is kept as one element, so a test sees both the text and how many writes
// produced it.
struct Capture {
  // One element per stdout writer call, in call order.
  Lines out;
  // One element per stderr writer call; JSON-mode tests require this to stay empty even for
  // errors.
  Lines err;
  // The writer lambdas capture this, so the Capture must outlive the returned Printer and must not
  // be moved while that Printer is in use.
  Printer Make(bool json, bool tty) {
    return Printer(
        json, tty, [this](std::string_view s) { out.emplace_back(s); },
        [this](std::string_view s) { err.emplace_back(s); });
  }
};

// Fields are in the order id, slug, name, visibility, as the JSON keys in the Repos case show;
// shared by the JSON and human suites.
const std::vector<RepoInfo> kRepos = {{"r1", "blog", "Blog", "public"},
                                      {"r2", "notes", "My Notes", "private"}};

// name becomes the gtest parameter name through the lambda at the end of the instantiation, so
// each must be unique and contain only identifier characters.
struct JSONCase {
  const char* name;
  Op op;
  std::string line;
};

class JSONEvents : public testing::TestWithParam<JSONCase> {};

// Runs with tty set to true, so the expected lines also prove that JSON mode never adds colour.
TEST_P(JSONEvents, WritesOneExactLineOnStdout) {
  Capture c;
  Printer p = c.Make(true, true);
  GetParam().op(p);
  // A single element proves the whole event, including its trailing newline, went out in one
  // write.
  EXPECT_EQ(c.out, Lines{GetParam().line + "\n"});
  // Even Error output goes to stdout in JSON mode, as the Error and ErrorCode cases require.
  EXPECT_TRUE(c.err.empty());
}

// Fixes the counts at 1, 0 and 1 so the remote cases differ only in the Changes list.
RemoteStatusJSON remoteWith(std::optional<std::vector<RemoteChangeJSON>> changes) {
  // Zero counts stay in the remote object, unlike zero top-level fields, as the expected
  // "toDelete":0 shows.
  return RemoteStatusJSON{.ToPull = 1, .ToDelete = 0, .Conflicts = 1, .Changes = changes};
}

// The cases pin the omission rules: zero counts, empty strings and empty lists vanish from the top
// level, as in ReposEmpty, PullCompleteNothingLeavesZerosOut and InitCompleteRelinked. By contrast
// "changes" and "entries" are written as null when empty, and "remote" as null when absent.
INSTANTIATE_TEST_SUITE_P(
    Operations, JSONEvents,
    testing::Values(
        JSONCase{"Version", [](Printer& p) { p.Version("1.2.3"); },
                 R"({"type":"version","protocol":1,"version":"1.2.3"})"},
        JSONCase{"Repos", [](Printer& p) { p.Repos(kRepos); },
                 R"({"type":"repos","protocol":1,"repos":[)"
                 R"({"id":"r1","slug":"blog","name":"Blog","visibility":"public"},)"
                 R"({"id":"r2","slug":"notes","name":"My Notes","visibility":"private"}]})"},
        JSONCase{"ReposEmpty", [](Printer& p) { p.Repos({}); }, R"({"type":"repos","protocol":1})"},
        JSONCase{"Info", [](Printer& p) { p.Info("hi"); },
                 R"({"type":"info","protocol":1,"message":"hi"})"},
        JSONCase{"Success", [](Printer& p) { p.Success("done"); },
                 R"({"type":"success","protocol":1,"message":"done"})"},
        JSONCase{"Warn", [](Printer& p) { p.Warn("careful"); },
                 R"({"type":"warn","protocol":1,"message":"careful"})"},
        JSONCase{"Error", [](Printer& p) { p.Error("boom"); },
                 R"({"type":"error","protocol":1,"error":"boom"})"},
        JSONCase{"ErrorCode", [](Printer& p) { p.ErrorCode("boom", "quota_exceeded"); },
                 R"({"type":"error","protocol":1,"error":"boom","code":"quota_exceeded"})"},
        JSONCase{"Progress", [](Printer& p) { p.Progress("Fetching"); },
                 R"({"type":"progress","protocol":1,"message":"Fetching"})"},
        JSONCase{"PushProgress", [](Printer& p) { p.PushProgress("a.txt", 1, 3); },
                 R"({"type":"push","protocol":1,"file":"a.txt","current":1,"total":3})"},
        JSONCase{"DeleteProgress", [](Printer& p) { p.DeleteProgress(4); },
                 R"({"type":"delete","protocol":1,"total":4})"},
        JSONCase{"PullProgress", [](Printer& p) { p.PullProgress("d/b.md", 2, 2); },
                 R"({"type":"pull","protocol":1,"file":"d/b.md","current":2,"total":2})"},
        JSONCase{"PullComplete",
                 [](Printer& p) {
                   // The count and the file list are passed separately and both are written;
                   // nothing here checks that they agree.
                   p.PullComplete(2, {"a", "b"});
                 },
                 R"({"type":"complete","protocol":1,"pulled":2,"pulledFiles":["a","b"]})"},
        JSONCase{"PullCompleteNothingLeavesZerosOut", [](Printer& p) { p.PullComplete(0, {}); },
                 R"({"type":"complete","protocol":1})"},
        JSONCase{"StatusClean", [](Printer& p) { p.StatusChanges({}); },
                 R"({"type":"status","protocol":1,"changes":null})"},
        JSONCase{"Status",
                 [](Printer& p) {
                   // Each pair is path then change code, emitted as an object in the given order.
                   p.StatusChanges({{"a", "A"}, {"b", "D"}});
                 },
                 R"({"type":"status","protocol":1,"changes":[)"
                 R"({"path":"a","change":"A"},{"path":"b","change":"D"}]})"},
        JSONCase{"StatusRemoteSkipped",
                 [](Printer& p) { p.StatusChangesWithRemote({}, std::nullopt); },
                 R"({"type":"status","protocol":1,"changes":null,"remote":null})"},
        JSONCase{"StatusRemoteNothingNew",
                 [](Printer& p) {
                   // A default remote still writes all three zero counts plus "changes":null, so a
                   // client can tell "checked, nothing new" from the skipped remote case above.
                   p.StatusChangesWithRemote({{"a", "M"}}, RemoteStatusJSON{});
                 },
                 R"({"type":"status","protocol":1,"changes":[{"path":"a","change":"M"}],)"
                 R"("remote":{"toPull":0,"toDelete":0,"conflicts":0,"changes":null}})"},
        JSONCase{"StatusRemoteEmptyListIsNull",
                 [](Printer& p) {
                   // A present but empty vector encodes as null, the same as an absent one.
                   p.StatusChangesWithRemote({}, remoteWith(std::vector<RemoteChangeJSON>{}));
                 },
                 R"({"type":"status","protocol":1,"changes":null,)"
                 R"("remote":{"toPull":1,"toDelete":0,"conflicts":1,"changes":null}})"},
        JSONCase{"StatusRemote",
                 [](Printer& p) {
                   // Remote changes keep their input order and their codes pass through unchanged;
                   // human mode, by contrast, maps each code to a symbol.
                   p.StatusChangesWithRemote(
                       {}, remoteWith(std::vector<RemoteChangeJSON>{{"x", "P"}, {"y", "C"}}));
                 },
                 R"({"type":"status","protocol":1,"changes":null,)"
                 R"("remote":{"toPull":1,"toDelete":0,"conflicts":1,"changes":[)"
                 R"({"path":"x","change":"P"},{"path":"y","change":"C"}]}})"},
        JSONCase{"ConflictRename", [](Printer& p) { p.ConflictRename("a.txt", "a (1).txt"); },
                 R"({"type":"resolved","protocol":1,"file":"a.txt","renamedTo":"a (1).txt",)"
                 R"("resolution":"keep-both"})"},
        JSONCase{"PullPreview",
                 [](Printer& p) {
                   // ToDelete is 1 here and appears in the output; with all zeros these count keys
                   // would be omitted.
                   p.PullPreview(
                       {.ToPull = 3, .ToDelete = 1, .Conflicts = 1, .ConflictFiles = {"c"}});
                 },
                 R"({"type":"preview","protocol":1,"toPull":3,"toDelete":1,"conflicts":1,)"
                 R"("conflictFiles":["c"]})"},
        JSONCase{
            "SyncComplete",
            [](Printer& p) {
              // Keys come out as pushed, deleted, pushedFiles, deletedFiles, following the
              // JSONEvent field order rather than grouping counts with lists.
              p.SyncComplete(
                  {.Pushed = 2, .Deleted = 1, .PushedFiles = {"a", "b"}, .DeletedFiles = {"c"}});
            },
            R"({"type":"complete","protocol":1,"pushed":2,"deleted":1,)"
            R"("pushedFiles":["a","b"],"deletedFiles":["c"]})"},
        JSONCase{"SyncPlanPreview",
                 [](Printer& p) {
                   // The output puts toPull before toPush although ToPush is set first here,
                   // because keys follow JSONEvent's field order, not this struct's.
                   p.SyncPlanPreview({.ToPush = 1,
                                      .ToPull = 2,
                                      .ToDeleteServer = 3,
                                      .ToDeleteLocal = 4,
                                      .Conflicts = 1,
                                      .ConflictFiles = {"c"},
                                      .Entries = {{"a", "push"}, {"c", "conflict"}}});
                 },
                 R"({"type":"plan","protocol":1,"toPull":2,"toPush":1,"toDeleteServer":3,)"
                 R"("toDeleteLocal":4,"conflicts":1,"conflictFiles":["c"],"entries":[)"
                 R"({"path":"a","action":"push"},{"path":"c","action":"conflict"}]})"},
        JSONCase{"SyncPlanPreviewEmpty", [](Printer& p) { p.SyncPlanPreview({}); },
                 R"({"type":"plan","protocol":1,"entries":null})"},
        JSONCase{
            "SyncConflictsBlocking",
            [](Printer& p) {
              // The conflict count 2 is derived from the list size, and the event is typed error,
              // with a message different from the human-mode text in kBlocking.
              p.SyncConflictsBlocking({"a", "b"});
            },
            R"({"type":"error","protocol":1,"error":"2 file(s) have conflicts. )"
            R"(Use --resolve to choose a strategy.","conflicts":2,"conflictFiles":["a","b"]})"},
        JSONCase{"BidiSyncComplete",
                 [](Printer& p) {
                   // Keys interleave counts and lists as the JSONEvent record orders them: pushed,
                   // pulled, pushedFiles, pulledFiles, then the delete counts, delete lists and
                   // conflictsResolved last.
                   p.BidiSyncComplete({.Pushed = 1,
                                       .Pulled = 2,
                                       .DeletedServer = 3,
                                       .DeletedLocal = 4,
                                       .ConflictsResolved = 5,
                                       .PushedFiles = {"a"},
                                       .PulledFiles = {"b"},
                                       .DeletedServerFiles = {"c"},
                                       .DeletedLocalFiles = {"d"}});
                 },
                 R"({"type":"complete","protocol":1,"pushed":1,"pulled":2,"pushedFiles":["a"],)"
                 R"("pulledFiles":["b"],"deletedServer":3,"deletedLocal":4,)"
                 R"("deletedServerFiles":["c"],"deletedLocalFiles":["d"],"conflictsResolved":5})"},
        JSONCase{"SyncConflictEvent", [](Printer& p) { p.SyncConflictEvent("a", "both-modified"); },
                 R"({"type":"conflict","protocol":1,"file":"a","conflictType":"both-modified"})"},
        JSONCase{"SyncResolvedEvent", [](Printer& p) { p.SyncResolvedEvent("a", "keep-mine", ""); },
                 R"({"type":"resolved","protocol":1,"file":"a","resolution":"keep-mine"})"},
        JSONCase{"DeleteLocalProgress", [](Printer& p) { p.DeleteLocalProgress(2); },
                 R"({"type":"delete","protocol":1,"message":"Deleting local files","total":2})"},
        JSONCase{"AuthAwaiting", [](Printer& p) { p.Auth("awaitingVerification", "e@x.io", ""); },
                 R"({"type":"auth","protocol":1,"authState":"awaitingVerification",)"
                 R"("email":"e@x.io"})"},
        JSONCase{"AuthSignedIn", [](Printer& p) { p.Auth("signedIn", "e@x.io", "eve"); },
                 R"({"type":"auth","protocol":1,"authState":"signedIn","email":"e@x.io",)"
                 R"("username":"eve"})"},
        JSONCase{"InitComplete", [](Printer& p) { p.EmitInitComplete(7); },
                 R"({"type":"complete","protocol":1,"message":"Initialized .kiv repository",)"
                 R"("indexed":7})"},
        JSONCase{"InitCompleteRelinked", [](Printer& p) { p.EmitInitComplete(0); },
                 R"({"type":"complete","protocol":1,"message":"Initialized .kiv repository"})"},
        JSONCase{
            "HTMLCharactersEscaped", [](Printer& p) { p.Info("<a href=x>&</a>"); },
            R"({"type":"info","protocol":1,"message":"\u003ca href=x\u003e\u0026\u003c/a\u003e"})"},
        JSONCase{"NewlineInPathStaysOnOneLine", [](Printer& p) { p.PushProgress("a\nb", 1, 1); },
                 R"({"type":"push","protocol":1,"file":"a\nb","current":1,"total":1})"},
        JSONCase{"InvalidUTF8Replaced", [](Printer& p) { p.Warn("bad \xff\xfe byte"); },
                 "{\"type\":\"warn\",\"protocol\":1,\"message\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD "
                 "byte\"}"},
        JSONCase{"ValidUTF8Kept", [](Printer& p) { p.Success("caf\xC3\xA9 → ok"); },
                 "{\"type\":\"success\",\"protocol\":1,\"message\":\"caf\xC3\xA9 → ok\"}"}),
    [](const testing::TestParamInfo<JSONCase>& info) { return std::string(info.param.name); });

// out and err each hold one expected element per write on that stream; tty picks coloured or plain
// text for the cases that depend on it.
struct HumanCase {
  const char* name;
  bool tty;
  Op op;
  Lines out;
  Lines err;
};

class HumanText : public testing::TestWithParam<HumanCase> {};

// Each expected element is one write: one line of text, on the stream it belongs to.
TEST_P(HumanText, WritesExactLinesOnTheRightStream) {
  Capture c;
  // JSON is off here; only the case's tty flag varies.
  Printer p = c.Make(false, GetParam().tty);
  GetParam().op(p);
  EXPECT_EQ(c.out, GetParam().out);
  EXPECT_EQ(c.err, GetParam().err);
}

// One local change each of A, M and D. kLocalLines is their rendering: two-space indent, a
// coloured change letter, then the path, with a colour per letter (G for A, Y for M, Rd for D).
const std::vector<StatusChange> kLocal = {{"a.txt", "A"}, {"b.txt", "M"}, {"c.txt", "D"}};
const Lines kLocalLines = {"  " + G + "A" + R + " a.txt\n", "  " + Y + "M" + R + " b.txt\n",
                           "  " + Rd + "D" + R + " c.txt\n"};

// Counts are 1 each, and the change list carries one entry per kind plus code "Q". kRemoteLines
// has no line for "Q", so an unrecognised remote code is dropped from human output.
RemoteStatusJSON mixedRemote() {
  return RemoteStatusJSON{
      .ToPull = 1,
      .ToDelete = 1,
      .Conflicts = 1,
      .Changes = std::vector<RemoteChangeJSON>{{"p", "P"}, {"c", "C"}, {"rd", "RD"}, {"z", "Q"}}};
}
// A "Remote:" header, then one indented line per recognised change; only the C entry gets the "
// (conflict)" suffix.
const Lines kRemoteLines = {"Remote:\n", "  " + B + "↓" + R + " p\n",
                            "  " + Y + "⚡" + R + " c (conflict)\n", "  " + Rd + "×" + R + " rd\n"};

// std::type_identity_t keeps b out of template deduction, so T comes from a alone and b can be a
// bare brace list such as {{"x", "?"}}.
template <class T>
std::vector<T> concat(std::vector<T> a, const std::type_identity_t<std::vector<T>>& b) {
  // a is a copy, so appending never alters the shared fixtures passed in.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Shared by BlockingTTY and BlockingPlain, which differ only in the prefix written before it on
// stderr.
const char* kBlocking =
    "2 file(s) have conflicts. Use --resolve (keep-mine|keep-theirs|keep-both) to resolve.\n";

// Among the rules pinned here: Version prints the same with or without a tty, Error goes to stderr
// while everything else goes to stdout, ErrorCode hides the code, and Auth and EmitInitComplete
// print nothing in human mode.
INSTANTIATE_TEST_SUITE_P(
    Operations, HumanText,
    testing::Values(
        HumanCase{"VersionTTY", true, [](Printer& p) { p.Version("1.2.3"); }, {"kiv v1.2.3\n"}, {}},
        HumanCase{
            "VersionPlain", false, [](Printer& p) { p.Version("1.2.3"); }, {"kiv v1.2.3\n"}, {}},
        HumanCase{"ReposTTY",
                  true,
                  [](Printer& p) { p.Repos(kRepos); },
                  {"  " + G + "Blog" + R + "  " + D + "(blog)" + R + "  [public]\n",
                   "  " + G + "My Notes" + R + "  " + D + "(notes)" + R + "  [private]\n"},
                  {}},
        HumanCase{"ReposPlain",
                  false,
                  [](Printer& p) { p.Repos(kRepos); },
                  {"  Blog (blog) [public]\n", "  My Notes (notes) [private]\n"},
                  {}},
        HumanCase{
            "ReposEmpty", false, [](Printer& p) { p.Repos({}); }, {"INFO: No repos yet.\n"}, {}},
        HumanCase{"InfoTTY", true, [](Printer& p) { p.Info("hi"); }, {B + "ℹ" + R + " hi\n"}, {}},
        HumanCase{"InfoPlain", false, [](Printer& p) { p.Info("hi"); }, {"INFO: hi\n"}, {}},
        HumanCase{
            "SuccessTTY", true, [](Printer& p) { p.Success("ok"); }, {G + "✓" + R + " ok\n"}, {}},
        HumanCase{"SuccessPlain", false, [](Printer& p) { p.Success("ok"); }, {"OK: ok\n"}, {}},
        HumanCase{"WarnTTY", true, [](Printer& p) { p.Warn("w"); }, {Y + "⚠" + R + " w\n"}, {}},
        HumanCase{"WarnPlain", false, [](Printer& p) { p.Warn("w"); }, {"WARN: w\n"}, {}},
        HumanCase{
            "ErrorTTY", true, [](Printer& p) { p.Error("bad"); }, {}, {Rd + "✗" + R + " bad\n"}},
        HumanCase{"ErrorPlain", false, [](Printer& p) { p.Error("bad"); }, {}, {"ERROR: bad\n"}},
        HumanCase{"ErrorCodeHidesCode",
                  false,
                  [](Printer& p) { p.ErrorCode("bad", "already_linked"); },
                  {},
                  {"ERROR: bad\n"}},
        HumanCase{
            "ProgressTTY", true, [](Printer& p) { p.Progress("go"); }, {D + "…" + R + " go\n"}, {}},
        HumanCase{"ProgressPlain", false, [](Printer& p) { p.Progress("go"); }, {"... go\n"}, {}},
        HumanCase{"PushProgressTTY",
                  true,
                  [](Printer& p) { p.PushProgress("a", 1, 3); },
                  {D + "…" + R + " Pushing a (1/3)\n"},
                  {}},
        HumanCase{"PushProgressPlain",
                  false,
                  [](Printer& p) { p.PushProgress("a", 1, 3); },
                  {"... Pushing a (1/3)\n"},
                  {}},
        HumanCase{"DeleteProgressTTY",
                  true,
                  [](Printer& p) { p.DeleteProgress(2); },
                  {D + "…" + R + " Deleting 2 files from server...\n"},
                  {}},
        HumanCase{"DeleteProgressPlain",
                  false,
                  [](Printer& p) { p.DeleteProgress(2); },
                  {"... Deleting 2 files from server...\n"},
                  {}},
        HumanCase{"PullProgressTTY",
                  true,
                  [](Printer& p) { p.PullProgress("b", 2, 3); },
                  {D + "…" + R + " Pulling b (2/3)\n"},
                  {}},
        HumanCase{"PullProgressPlain",
                  false,
                  [](Printer& p) { p.PullProgress("b", 2, 3); },
                  {"... Pulling b (2/3)\n"},
                  {}},
        HumanCase{"PullComplete",
                  false,
                  [](Printer& p) {
                    // Human mode prints only the count; the file names are not listed.
                    p.PullComplete(3, {"a", "b", "c"});
                  },
                  {"OK: Pulled 3 files\n"},
                  {}},
        HumanCase{"StatusCleanTTY",
                  true,
                  [](Printer& p) { p.StatusChanges({}); },
                  {G + "✓" + R + " Everything up to date\n"},
                  {}},
        HumanCase{"StatusColouredEvenWhenPlain",
                  false,
                  [](Printer& p) {
                    // tty is false yet the expected lines keep their colour codes, so status
                    // letters are coloured regardless of the terminal flag; "?" shares A's colour.
                    p.StatusChanges(concat(kLocal, {{"x", "?"}}));
                  },
                  concat(kLocalLines, {"  " + G + "?" + R + " x\n"}),
                  {}},
        HumanCase{"RemoteSkippedClean",
                  false,
                  [](Printer& p) { p.StatusChangesWithRemote({}, std::nullopt); },
                  {"OK: Everything up to date\n"},
                  {}},
        HumanCase{"RemoteZeroCountsClean",
                  false,
                  [](Printer& p) { p.StatusChangesWithRemote({}, RemoteStatusJSON{}); },
                  {"OK: Everything up to date\n"},
                  {}},
        HumanCase{"RemoteSkippedLocalOnly",
                  false,
                  [](Printer& p) { p.StatusChangesWithRemote(kLocal, std::nullopt); },
                  kLocalLines,
                  {}},
        HumanCase{"RemoteZeroCountsLocalOnly",
                  true,
                  [](Printer& p) { p.StatusChangesWithRemote(kLocal, RemoteStatusJSON{}); },
                  kLocalLines,
                  {}},
        HumanCase{"RemoteOnlyNoBlankLine",
                  false,
                  [](Printer& p) { p.StatusChangesWithRemote({}, mixedRemote()); },
                  kRemoteLines,
                  {}},
        HumanCase{"LocalAndRemote",
                  false,
                  [](Printer& p) { p.StatusChangesWithRemote(kLocal, mixedRemote()); },
                  concat(concat(kLocalLines, {"\n"}), kRemoteLines),
                  {}},
        HumanCase{"ConflictRenameTTY",
                  true,
                  [](Printer& p) { p.ConflictRename("a", "a 2"); },
                  {Y + "⚠" + R + " Conflict resolved (kept both): a → a 2\n"},
                  {}},
        HumanCase{"ConflictRenamePlain",
                  false,
                  [](Printer& p) { p.ConflictRename("a", "a 2"); },
                  {"RESOLVED: a -> a 2 (kept both)\n"},
                  {}},
        HumanCase{"PullPreviewUncoloured",
                  true,
                  [](Printer& p) {
                    // Even with tty set this preview is uncoloured. The unset ToDelete prints as
                    // 0, and each conflict file gets its own line.
                    p.PullPreview({.ToPull = 1, .Conflicts = 2, .ConflictFiles = {"x", "y"}});
                  },
                  {"Pull preview: 1 to pull, 0 to delete, 2 conflicts\n", "  conflict: x\n",
                   "  conflict: y\n"},
                  {}},
        HumanCase{"SyncCompleteNoDeletes",
                  false,
                  [](Printer& p) {
                    // With Deleted left at 0 the ", deleted N files" part is left off entirely.
                    p.SyncComplete({.Pushed = 2, .PushedFiles = {"a", "b"}});
                  },
                  {"OK: Pushed 2 files\n"},
                  {}},
        HumanCase{"SyncCompleteWithDeletes",
                  false,
                  [](Printer& p) {
                    // A non-zero Deleted appends its clause after the pushed count in the same
                    // line.
                    p.SyncComplete({.Pushed = 2, .Deleted = 1, .PushedFiles = {"a", "b"}, .DeletedFiles = {"c"}});
                  },
                  {"OK: Pushed 2 files, deleted 1 files\n"},
                  {}},
        HumanCase{"PlanNoConflicts",
                  true,
                  [](Printer& p) { p.SyncPlanPreview({.ToPush = 1, .ToPull = 2, .ToDeleteServer = 3, .ToDeleteLocal = 4, .Entries = {{"a", "push"}}}); },
                  {"Sync plan: 1 to push, 2 to pull, 3 server deletes, 4 local deletes\n"},
                  {}},
        HumanCase{"PlanConflictsTTY",
                  true,
                  [](Printer& p) { p.SyncPlanPreview({.Conflicts = 1, .ConflictFiles = {"c"}, .Entries = {{"c", "conflict"}}}); },
                  {"Sync plan: 0 to push, 0 to pull, 0 server deletes, 0 local deletes, 1 "
                   "conflicts\n",
                   "  " + Y + "⚡" + R + " c (conflict)\n"},
                  {}},
        HumanCase{"PlanConflictsPlain",
                  false,
                  [](Printer& p) { p.SyncPlanPreview({.Conflicts = 1, .ConflictFiles = {"c"}, .Entries = {{"c", "conflict"}}}); },
                  {"Sync plan: 0 to push, 0 to pull, 0 server deletes, 0 local deletes, 1 "
                   "conflicts\n",
                   "  conflict: c\n"},
                  {}},
        HumanCase{"BlockingTTY",
                  true,
                  [](Printer& p) { p.SyncConflictsBlocking({"a", "b"}); },
                  {"  " + Y + "⚡" + R + " a\n", "  " + Y + "⚡" + R + " b\n"},
                  {Rd + "✗" + R + " " + kBlocking}},
        HumanCase{"BlockingPlain",
                  false,
                  [](Printer& p) { p.SyncConflictsBlocking({"a", "b"}); },
                  {"  conflict: a\n", "  conflict: b\n"},
                  {std::string("ERROR: ") + kBlocking}},
        HumanCase{"BidiNothing",
                  false,
                  [](Printer& p) { p.BidiSyncComplete({}); },
                  {"OK: Synced\n"},
                  {}},
        HumanCase{"BidiSomeParts",
                  false,
                  [](Printer& p) { p.BidiSyncComplete({.Pushed = 1, .DeletedServer = 2, .ConflictsResolved = 1, .PushedFiles = {"a"}, .DeletedServerFiles = {"b", "c"}}); },
                  {"OK: Synced: 1 pushed, 2 deleted from server, 1 conflicts resolved\n"},
                  {}},
        HumanCase{"BidiAllParts",
                  true,
                  [](Printer& p) { p.BidiSyncComplete({.Pushed = 1, .Pulled = 2, .DeletedServer = 3, .DeletedLocal = 4, .ConflictsResolved = 5}); },
                  {G + "✓" + R +
                   " Synced: 1 pushed, 2 pulled, 3 deleted from server, 4 deleted locally, 5 "
                   "conflicts resolved\n"},
                  {}},
        HumanCase{"ConflictEventTTY",
                  true,
                  [](Printer& p) { p.SyncConflictEvent("a", "both-modified"); },
                  {Y + "⚡" + R + " Conflict: a (both-modified)\n"},
                  {}},
        HumanCase{"ConflictEventPlain",
                  false,
                  [](Printer& p) { p.SyncConflictEvent("a", "both-modified"); },
                  {"CONFLICT: a (both-modified)\n"},
                  {}},
        HumanCase{"ResolvedRenamed",
                  false,
                  [](Printer& p) { p.SyncResolvedEvent("a", "keep-both", "a 2"); },
                  {"OK: Resolved: a → keep-both (renamed to a 2)\n"},
                  {}},
        HumanCase{"ResolvedInPlace",
                  false,
                  [](Printer& p) { p.SyncResolvedEvent("a", "keep-theirs", ""); },
                  {"OK: Resolved: a → keep-theirs\n"},
                  {}},
        HumanCase{"DeleteLocalTTY",
                  true,
                  [](Printer& p) { p.DeleteLocalProgress(3); },
                  {D + "…" + R + " Deleting 3 local files...\n"},
                  {}},
        HumanCase{"DeleteLocalPlain",
                  false,
                  [](Printer& p) { p.DeleteLocalProgress(3); },
                  {"... Deleting 3 local files...\n"},
                  {}},
        HumanCase{
            "AuthSilent", true, [](Printer& p) { p.Auth("signedIn", "e@x.io", "eve"); }, {}, {}},
        HumanCase{"InitCompleteSilent", false, [](Printer& p) { p.EmitInitComplete(4); }, {}, {}}),
    [](const testing::TestParamInfo<HumanCase>& info) { return std::string(info.param.name); });

// No operation sets every field, so only a full record shows the order of all keys at once.
TEST(EncodeEvent, WritesEveryFieldInRecordOrderAndOnlyTheTypeWhenEmpty) {
  // Every field is set. Changes, Remote and Entries are OrderedJson values holding null, a number
  // and a string, showing those fields are written verbatim as whatever JSON they hold.
  JSONEvent e{.Type = "t",
              .Protocol = 1,
              .Message = "m",
              .Version = "v",
              .File = "f",
              .Current = 2,
              .Total = 3,
              .Pushed = 4,
              .Deleted = 5,
              .Pulled = 6,
              .PushedFiles = {"pf"},
              .DeletedFiles = {"df"},
              .PulledFiles = {"lf"},
              .Error = "e",
              .Code = "c",
              .Indexed = 7,
              .Changes = OrderedJson(nullptr),
              .RenamedTo = "r",
              .ToPull = 8,
              .ToPush = 9,
              .ToDelete = 10,
              .ToDeleteServer = 11,
              .ToDeleteLocal = 12,
              .Conflicts = 13,
              .ConflictFiles = {"cf"},
              .Remote = OrderedJson(14),
              .DeletedServer = 15,
              .DeletedLocal = 16,
              .DeletedServerFiles = {"dsf"},
              .DeletedLocalFiles = {"dlf"},
              .ConflictsResolved = 17,
              .Entries = OrderedJson("x"),
              .ConflictType = "ct",
              .Resolution = "res",
              .AuthState = "as",
              .Email = "em",
              .Username = "u",
              .Repos = {{"i", "s", "n", "vis"}}};
  // C++ requires designated initializers in declaration order, so the initializer above lists
  // JSONEvent's fields in record order, and the expected keys follow that same order.
  EXPECT_EQ(EncodeEvent(e),
            R"({"type":"t","protocol":1,"message":"m","version":"v","file":"f","current":2,)"
            R"("total":3,"pushed":4,"deleted":5,"pulled":6,"pushedFiles":["pf"],)"
            R"("deletedFiles":["df"],"pulledFiles":["lf"],"error":"e","code":"c","indexed":7,)"
            R"("changes":null,"renamedTo":"r","toPull":8,"toPush":9,"toDelete":10,)"
            R"("toDeleteServer":11,"toDeleteLocal":12,"conflicts":13,"conflictFiles":["cf"],)"
            R"("remote":14,"deletedServer":15,"deletedLocal":16,"deletedServerFiles":["dsf"],)"
            R"("deletedLocalFiles":["dlf"],"conflictsResolved":17,"entries":"x",)"
            R"("conflictType":"ct","resolution":"res","authState":"as","email":"em",)"
            R"("username":"u","repos":[{"id":"i","slug":"s","name":"n","visibility":"vis"}]})");
  // A default event writes only "type", even when it is empty, while the zero protocol is dropped;
  // so every Printer event above shows "protocol":1 because Printer sets it.
  EXPECT_EQ(EncodeEvent(JSONEvent{}), R"({"type":""})");
}

// Redirects descriptor 1 for the life of the object.
class StdoutRedirect {
 public:
  // stdout is flushed before the swap so text buffered earlier reaches the old target, and a copy
  // of descriptor 1 is kept so the destructor can restore it.
  explicit StdoutRedirect(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(fd, 1);
  }
  // Flushing first sends anything still buffered to the redirected descriptor before the original
  // is put back; the saved copy is then closed so it does not leak.
  ~StdoutRedirect() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  // Copy of the original descriptor 1, held from construction until destruction.
  int saved_ = -1;
};

// A packet socket keeps write boundaries, so each recv shows exactly one write.
TEST(NewPrinter, WritesEachEventInOneWriteAndIsNotATerminalOnASocket) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so each recv below returns exactly one write.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  // Declared outside the redirect scope so its flags can be read after descriptor 1 is restored.
  std::unique_ptr<Printer> p;
  {
    StdoutRedirect redirect(fds[0]);
    // The printer is created while descriptor 1 is the socket, so its mode and tty flag are
    // decided against the socket.
    p = NewPrinter(true);
    p->PushProgress("a.txt", 1, 2);
    p->Error("failed");
  }
  EXPECT_TRUE(p->JSONMode);
  // A socket is not a character device, so IsTTY is false.
  EXPECT_FALSE(p->IsTTY);
  Lines got;
  char buf[4096];
  // Exactly two packets are expected, one per event; MSG_DONTWAIT makes a missing packet fail the
  // assertion instead of blocking the test.
  for (int i = 0; i < 2; ++i) {
    ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  // A third read failing shows nothing beyond the two events was written.
  EXPECT_EQ(::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_EQ(got, (Lines{R"({"type":"push","protocol":1,"file":"a.txt","current":1,"total":2})"
                        "\n",
                        R"({"type":"error","protocol":1,"error":"failed"})"
                        "\n"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Any character device counts as a terminal for colouring.
TEST(NewPrinter, CharacterDeviceIsTTY) {
  // /dev/null is a character device that is not a terminal, which makes it a handy probe of what
  // NewPrinter treats as a tty.
  int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  bool isTTY = false;
  {
    StdoutRedirect redirect(devnull);
    // The printer lives only inside the redirect scope; only its flag is kept for the check after
    // descriptor 1 is restored.
    isTTY = NewPrinter(false)->IsTTY;
  }
  ::close(devnull);
  EXPECT_TRUE(isTTY);
}

}  // namespace
}  // namespace kiv::output
