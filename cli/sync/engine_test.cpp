/*
 * Tests the transfer engine against scripted clients and checks both the files on disk and the
 * exact sequence of reports. FakeClient serves bodies by file ID, records uploads, and can fail or
 * cancel the context on a chosen call number. SlowClient delays each call and counts how many
 * overlap. RecordingStatus turns each report into one line, so a whole run can be compared as a
 * list. The EngineTest fixture gives each test a fresh folder under a temporary directory, a
 * hashing helper, and builders for pull and push lists.
 */
#include "sync/engine.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/errors.h"
#include "support/files.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records what the engine reports, one line per call.
class RecordingStatus : public TransferStatus {
 public:
  // One entry per report, in call order; tests compare the list whole, so an extra or reordered
  // report fails them. BytesMoved and TransferEnded keep their empty defaults, and every body here
  // is far below the 8 MiB progress threshold anyway.
  std::vector<std::string> lines;
  void PullStarted(const std::string& path, int64_t current, int64_t total) override {
    lines.push_back(fmt::format("pull {} {}/{}", path, current, total));
  }
  void PushStarted(const std::string& path, int64_t current, int64_t total) override {
    lines.push_back(fmt::format("push {} {}/{}", path, current, total));
  }
  void UnsafePathSkipped(const std::string& path) override { lines.push_back("unsafe " + path); }
  void FileSkipped(const std::string& path, const std::string& reason) override {
    lines.push_back("skipped " + path + ": " + reason);
  }
  void PushInterrupted(int64_t pushed, int64_t total) override {
    lines.push_back(fmt::format("interrupted {}/{}", pushed, total));
  }
};

// Serves file contents by ID and records uploads. The n-th transfer call (from 1) can fail,
// after writing part of its body, or cancel the context after succeeding.
class FakeClient : public api::SyncClient {
 public:
  std::map<std::string, std::string> contents;  // file ID -> bytes
  std::set<std::string> missing;                // answered 404
  std::vector<std::string> pulledIDs;
  std::vector<api::PushMetadata> pushed;
  std::vector<std::string> pushedPaths;
  // Both are compared with calls_, which counts pulls and pushes together and is never reset, so a
  // second run in one test continues the numbering; 0 matches no call.
  int failOnCall = 0;
  int cancelOnCall = 0;
  Context* cancel = nullptr;

  Result<std::vector<api::ServerFile>> GetServerManifest(const Context&) override {
    return std::vector<api::ServerFile>{};
  }
  Status PullFile(const Context&, const std::string& fileID, const api::BodyWriter& w) override {
    pulledIDs.push_back(fileID);
    // A 404 returns before calls_ is incremented, so a vanished version does not use up a call
    // number, though its ID is still recorded in pulledIDs.
    if (missing.contains(fileID)) return Fail(api::ToError({404, "not found", ""}));
    // Looked up with operator[], so an unknown ID serves an empty body instead of failing.
    const std::string& body = contents[fileID];
    // The failing call writes the first half of the body, 5 of the 10 bytes of "b.txt body", then
    // fails, so tests can see that a partial download never replaces the target.
    if (int n = ++calls_; n == failOnCall) {
      (void)w(body.substr(0, body.size() / 2));
      return Fail("connection reset");
    }
    // A writer failure becomes the pull's result, and afterCall is then not reached.
    if (auto st = w(body); !st) return st;
    return afterCall();
  }
  Result<std::string> PushFile(const Context&, const api::PushMetadata& meta,
                               const std::string& localPath, const api::ByteProgress&) override {
    // The failing push returns before recording anything, so pushed holds only the uploads before
    // it.
    if (int n = ++calls_; n == failOnCall) return Fail("API error (413): quota_exceeded");
    pushed.push_back(meta);
    pushedPaths.push_back(localPath);
    if (auto st = afterCall(); !st) return Fail(std::move(st.error()));
    return "id-" + meta.Path;
  }
  Result<int64_t> CommitDeletions(const Context&, const std::vector<std::string>&) override {
    return 0;
  }

 private:
  Status afterCall() {
    // The cancellation comes after the call has succeeded, so the file in flight completes and the
    // engine must notice it before the next file begins.
    if (calls_ == cancelOnCall && cancel != nullptr) cancel->Cancel();
    return {};
  }
  int calls_ = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_);
    // Pointing the client at ctx_ lets cancelOnCall cancel the same context the engine runs with.
    client_.cancel = &ctx_;
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  static void write(const std::string& abs, const std::string& content) {
    testsupport::WriteFile(abs, content);
  }
  static std::string read(const std::string& abs) { return testsupport::ReadFileOrEmpty(abs); }
  std::string sha256(const std::string& content) {
    // The helper file lives under base_, outside root_, so it is neither pulled over nor counted
    // as a leftover; a hashing failure yields an empty string.
    write(base_ + "/hashed", content);
    auto h = HashFile(base_ + "/hashed");
    return h ? *h : "";
  }
  // Pull entries whose file ID is "id-" + path, served with content "<path> body" and announced
  // with its size and hash. They replace whatever is at the target (no scan to compare with).
  std::vector<PullFileInfo> serve(const std::vector<std::string>& rels) {
    std::vector<PullFileInfo> out;
    for (const std::string& rel : rels) {
      std::string body = rel + " body";
      client_.contents["id-" + rel] = body;
      // For "a.txt" the body "a.txt body" is 10 bytes, the size the mismatch cases announce.
      out.push_back({.Path = rel,
                     .SHA256 = sha256(body),
                     .Size = static_cast<int64_t>(body.size()),
                     .FileID = "id-" + rel,
                     .Expect = {.Check = false}});
    }
    return out;
  }
  // The names left in .kiv/tmp.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // A missing tmp directory counts as no leftovers, not as an error.
    if (!fs::exists(path(".kiv/tmp"))) return names;
    for (const auto& e : fs::directory_iterator(path(".kiv/tmp")))
      names.push_back(e.path().filename().string());
    return names;
  }
  PullOutcome pull(const std::vector<PullFileInfo>& files) {
    return engine_.RunPull(ctx_, root_, files);
  }
  Result<std::vector<std::string>> push(const std::vector<PushChange>& changes,
                                        const config::KivConfig* settings) {
    return engine_.RunPush(ctx_, root_, changes, settings);
  }
  static std::vector<PushChange> changes(const std::vector<std::string>& rels) {
    std::vector<PushChange> out;
    for (const std::string& rel : rels) {
      // The fake client never reads the file, so Size and SHA256 need only reach the metadata
      // unchanged; Unlisted is expected to arrive as "unlisted".
      out.push_back({.Path = rel,
                     .SHA256 = "h-" + rel,
                     .Size = 3,
                     .LastModified = "2024-05-01T09:30:00.250Z",
                     .Visibility = Visibility::Unlisted});
    }
    return out;
  }

  // Declared before base_ and root_ because members initialize in declaration order and base_ is
  // taken from tmp_.path().
  testsupport::TempDir tmp_{"kiv-engine"};
  const std::string base_ = tmp_.path(), root_ = base_ + "/repo";
  Context ctx_;
  FakeClient client_;
  RecordingStatus status_;
  std::vector<std::string>& lines_ = status_.lines;
  // With the defaults, Transfers 1 and GrowTo 0, calls reach FakeClient one at a time and in list
  // order, which keeps its call numbering deterministic.
  Engine engine_{client_, status_};
};

TEST_F(EngineTest, PullCreatesDirectoriesAndReportsProgress) {
  write(path("top.txt"), "old content that is longer");
  chmod(path("top.txt").c_str(), 0600);
  PullOutcome got = pull(serve({"a/b/c.txt", "top.txt"}));
  ASSERT_TRUE(got.Status) << got.Status.error().Message();
  EXPECT_THAT(got.Pulled, ElementsAre("a/b/c.txt", "top.txt"));
  EXPECT_EQ(read(path("a/b/c.txt")), "a/b/c.txt body");
  EXPECT_EQ(read(path("top.txt")), "top.txt body");  // truncated, not appended to
  EXPECT_EQ(fs::status(path("a")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(path("a/b")).permissions(), fs::perms(0755));
  // Only the 0644 bits are required, so a new file with extra permission bits still passes.
  EXPECT_EQ(fs::status(path("a/b/c.txt")).permissions() & fs::perms(0644), fs::perms(0644));
  EXPECT_EQ(fs::status(path("top.txt")).permissions(), fs::perms(0600));  // keeps its mode
  EXPECT_THAT(lines_, ElementsAre("pull a/b/c.txt 1/2", "pull top.txt 2/2"));
}

TEST_F(EngineTest, FailedPullLeavesTargetAndStops) {
  write(path("b.txt"), "local copy");
  // Call 1 pulls a.txt, call 2 writes half of b.txt and fails, and c.txt never begins; a.txt still
  // lands because verified downloads are committed after the run stops.
  client_.failOnCall = 2;
  PullOutcome got = pull(serve({"a.txt", "b.txt", "c.txt"}));
  ASSERT_FALSE(got.Status);
  EXPECT_EQ(got.Status.error().Message(), "pulling b.txt: connection reset");
  EXPECT_THAT(got.Pulled, ElementsAre("a.txt"));
  EXPECT_TRUE(fs::exists(path("a.txt")));
  EXPECT_EQ(read(path("b.txt")), "local copy");  // half a body never replaces a file
  EXPECT_FALSE(fs::exists(path("c.txt")));
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_THAT(client_.pulledIDs, ElementsAre("id-a.txt", "id-b.txt"));

  client_.failOnCall = 3;  // calls are counted across runs
  PullOutcome fresh = pull(serve({"new/x.txt"}));
  EXPECT_FALSE(fresh.Status);
  EXPECT_FALSE(fs::exists(path("new/x.txt")));
}

TEST_F(EngineTest, PullErrorsBeforeDownload) {
  // A regular file where a directory is needed makes directory creation fail before any request; a
  // directory at the target lets the download verify but fails the rename, leaving the directory
  // in place.
  write(path("file"), "a regular file where a directory is needed");
  fs::create_directory(path("dir.txt"));
  PullOutcome mk = pull(serve({"file/x.txt"}));
  ASSERT_FALSE(mk.Status);
  EXPECT_THAT(mk.Status.error().Message(), HasSubstr("creating directory for file/x.txt: "));
  EXPECT_THAT(client_.pulledIDs, IsEmpty());
  PullOutcome open = pull(serve({"dir.txt"}));
  ASSERT_FALSE(open.Status);
  EXPECT_THAT(open.Status.error().Message(), HasSubstr("pulling dir.txt: rename "));
  EXPECT_TRUE(fs::is_directory(path("dir.txt")));
  EXPECT_THAT(leftovers(), IsEmpty());
}

// Bytes that are not what the server announced never reach the target.
TEST_F(EngineTest, PullRefusesContentThatDoesNotMatch) {
  // Each case breaks one check: "bodY" keeps 10 bytes but changes the hash, 19 bytes overrun the
  // size, 5 fall short, and with size -1 only the hash is left to catch the change.
  struct Case {
    const char* name;
    std::string body;
    int64_t announcedSize;  // of "a.txt body"
    std::string want;
  } cases[] = {
      {"other bytes", "a.txt bodY", 10, "content did not match: sha256 "},
      {"longer", "a.txt body and more", 10, "content did not match: more than 10 bytes"},
      {"shorter", "a.txt", 10, "content did not match: 5 bytes received, 10 announced"},
      {"unknown size, other bytes", "a.txt bodY", -1, "content did not match: sha256 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores the local "mine"; serve announces the hash of the correct body before the
    // served bytes are replaced below.
    write(path("a.txt"), "mine");
    std::vector<PullFileInfo> files = serve({"a.txt"});
    files[0].Size = c.announcedSize;
    client_.contents["id-a.txt"] = c.body;
    PullOutcome got = pull(files);
    ASSERT_FALSE(got.Status);
    EXPECT_THAT(got.Status.error().Message(), HasSubstr("pulling a.txt: " + c.want));
    EXPECT_NE(got.Status.error().Find<ContentMismatch>(), nullptr);
    EXPECT_EQ(read(path("a.txt")), "mine");
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

// A target that no longer looks as the scan saw it, or a version the server no longer has, is
// skipped with a warning; the other files still arrive.
TEST_F(EngineTest, PullSkipsChangedTargetsAndVanishedVersions) {
  write(path("edited.txt"), "scanned");
  struct stat st;
  ASSERT_EQ(lstat(path("edited.txt").c_str(), &st), 0);
  // Taken before the rewrite, so size (7 bytes, then 15) and times differ from what the scan saw.
  FileStamp seen = StampOf(st);
  std::vector<PullFileInfo> files = serve({"edited.txt", "appeared.txt", "gone.txt", "ok.txt"});
  files[0].Expect = {.Check = true, .Stamp = seen};
  files[1].Expect = {.Check = true};  // nothing was there
  write(path("edited.txt"), "saved meanwhile");
  write(path("appeared.txt"), "created meanwhile");
  // With no body and a 404 answer, skipReason turns this into a skip rather than a failure.
  client_.contents.erase("id-gone.txt");
  client_.missing = {"id-gone.txt"};
  PullOutcome got = pull(files);
  ASSERT_TRUE(got.Status) << got.Status.error().Message();
  EXPECT_THAT(got.Pulled, ElementsAre("ok.txt"));
  EXPECT_THAT(got.Skipped, ElementsAre("edited.txt", "appeared.txt", "gone.txt"));
  EXPECT_EQ(read(path("edited.txt")), "saved meanwhile");
  EXPECT_EQ(read(path("appeared.txt")), "created meanwhile");
  EXPECT_FALSE(fs::exists(path("gone.txt")));
  // Each skip report follows its file's start report because transfers run one at a time here.
  EXPECT_THAT(
      lines_,
      ElementsAre("pull edited.txt 1/4", "skipped edited.txt: it changed during the sync",
                  "pull appeared.txt 2/4", "skipped appeared.txt: it changed during the sync",
                  "pull gone.txt 3/4", "skipped gone.txt: the server no longer has this version",
                  "pull ok.txt 4/4"));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(EngineTest, PullNoticesCancellationBetweenFiles) {
  // a.txt succeeds and then cancels; it still counts as pulled, and b.txt gets no start report
  // because cancellation is checked before a job begins.
  client_.cancelOnCall = 1;
  PullOutcome got = pull(serve({"a.txt", "b.txt"}));
  ASSERT_FALSE(got.Status);
  EXPECT_TRUE(got.Status.error().IsCancelled());
  EXPECT_THAT(got.Pulled, ElementsAre("a.txt"));
  EXPECT_FALSE(fs::exists(path("b.txt")));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(EngineTest, PullSkipsUnsafeTargets) {
  std::string outside = base_ + "/outside";
  write(outside + "/victim.txt", "keep me");
  // Both links point outside the folder, so writing through either would change victim.txt or
  // create new.txt there.
  fs::create_directory_symlink(outside, path("link"));
  fs::create_symlink(outside + "/victim.txt", path("alias.txt"));
  // Six of the seven paths are rejected before any request, yet the start report still numbers
  // ok.txt by its list position, 7/7.
  PullOutcome got = pull(serve({"link/victim.txt", "link/new.txt", "alias.txt", "../escape.txt",
                                ".kiv/config", "a//b", "ok.txt"}));
  ASSERT_TRUE(got.Status) << got.Status.error().Message();
  EXPECT_THAT(got.Pulled, ElementsAre("ok.txt"));
  EXPECT_EQ(read(outside + "/victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::exists(base_ + "/escape.txt"));
  EXPECT_FALSE(fs::exists(path(".kiv/config")));
  EXPECT_TRUE(fs::is_symlink(path("alias.txt")));
  EXPECT_THAT(client_.pulledIDs, ElementsAre("id-ok.txt"));
  ASSERT_EQ(lines_.size(), 7u);
  EXPECT_EQ(lines_[0], "unsafe link/victim.txt");
  EXPECT_EQ(lines_[5], "unsafe a//b");
  EXPECT_EQ(lines_[6], "pull ok.txt 7/7");
}

TEST_F(EngineTest, PushSendsMetadataFromSettings) {
  config::KivConfig settings;
  settings.Files["a.md"] = {.Caption = "A caption"};
  settings.Files["b.md"] = {.Caption = "B", .Sort = 2.5};
  settings.Files["C.md"] = {.Sort = 1};  // keys are exact: not c.md
  // c.md matches no key, so its caption and sort stay unset; a.md sets a caption only, so its
  // SortOrder stays nullopt.
  auto ids = push(changes({"a.md", "b.md", "c.md"}), &settings);
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ElementsAre("id-a.md", "id-b.md", "id-c.md"));
  ASSERT_EQ(client_.pushed.size(), 3u);
  const api::PushMetadata& a = client_.pushed[0];
  EXPECT_EQ(a.Path, "a.md");
  EXPECT_EQ(a.SHA256, "h-a.md");
  EXPECT_EQ(a.Size, 3);
  EXPECT_EQ(a.LastModified, "2024-05-01T09:30:00.250Z");
  EXPECT_EQ(a.Visibility, "unlisted");
  EXPECT_EQ(a.Caption, "A caption");
  EXPECT_EQ(a.SortOrder, std::nullopt);
  EXPECT_EQ(client_.pushed[1].Caption, "B");
  EXPECT_EQ(client_.pushed[1].SortOrder, 2.5);
  EXPECT_EQ(client_.pushed[2].Caption, std::nullopt);
  EXPECT_EQ(client_.pushed[2].SortOrder, std::nullopt);
  // The local path is the folder and the change's path joined by one slash.
  EXPECT_THAT(client_.pushedPaths, ElementsAre(path("a.md"), path("b.md"), path("c.md")));
  EXPECT_EQ(lines_[2], "push c.md 3/3");

  client_.pushed.clear();
  ASSERT_TRUE(push(changes({"a.md"}), nullptr));
  EXPECT_EQ(client_.pushed[0].Caption, std::nullopt);
}

TEST_F(EngineTest, PushStopsAtFirstFailure) {
  // Call 1 uploads a, call 2 fails with the quota message, and c never starts, so one upload is
  // recorded.
  client_.failOnCall = 2;
  auto got = push(changes({"a", "b", "c"}), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "pushing b: API error (413): quota_exceeded");
  ASSERT_NE(got.error().Cause(), nullptr);  // the cause stays retrievable for classification
  EXPECT_EQ(got.error().Cause()->Message(), "API error (413): quota_exceeded");
  EXPECT_EQ(client_.pushed.size(), 1u);
}

TEST_F(EngineTest, PushInterruptedBetweenFiles) {
  client_.cancelOnCall = 1;
  auto got = push(changes({"a", "b", "c"}), nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsCancelled());
  EXPECT_EQ(client_.pushed.size(), 1u);
  // The start report of a, then the interruption counting one completed upload of three.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "interrupted 1/3");
}

// Serves bodies after a delay (long for names ending in 0, so that later files finish first)
// and counts how many calls overlap; safe to call from several threads.
class SlowClient : public api::SyncClient {
 public:
  std::map<std::string, std::string> contents;  // file ID -> bytes
  int maxInFlight = 0;

  Result<std::vector<api::ServerFile>> GetServerManifest(const Context&) override {
    return std::vector<api::ServerFile>{};
  }
  Status PullFile(const Context&, const std::string& fileID, const api::BodyWriter& w) override {
    // The delay is chosen under the lock but slept outside it, so calls overlap and maxInFlight
    // records how many ran at once.
    auto delay = enter(fileID);
    std::this_thread::sleep_for(delay);
    Status st = w(contents.at(fileID));
    leave();
    return st;
  }
  Result<std::string> PushFile(const Context&, const api::PushMetadata& meta, const std::string&,
                               const api::ByteProgress&) override {
    auto delay = enter(meta.Path);
    std::this_thread::sleep_for(delay);
    leave();
    return "";
  }
  Result<int64_t> CommitDeletions(const Context&, const std::vector<std::string>&) override {
    return 0;
  }

 private:
  std::chrono::milliseconds enter(const std::string& key) {
    std::lock_guard lock(mu_);
    maxInFlight = std::max(maxInFlight, ++inFlight_);
    // Keys ending in 0 wait 120 ms and others 20 ms, so a slow early file finishes after faster
    // later ones.
    return std::chrono::milliseconds(key.back() == '0' ? 120 : 20);
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  std::mutex mu_;
  int inFlight_ = 0;
};

// With several transfers at once the reports and the outcome are those of one at a time: files
// start in list order and the pulled list keeps it, though later files finish first.
TEST_F(EngineTest, SeveralAtOnceKeepListOrder) {
  for (int transfers : {1, 4}) {
    SCOPED_TRACE(transfers);
    SlowClient slow;
    std::vector<PullFileInfo> files;
    std::vector<PushChange> pushes;
    std::vector<std::string> want;
    for (int i = 0; i < 8; ++i) {
      // Two new files in each new directory: downloads into it race to create it.
      std::string rel = fmt::format("d{}/sub/f{}{}", i / 2, i, i % 4 == 0 ? "0" : "");
      std::string body = rel + " body";
      slow.contents["id-" + rel] = body;
      files.push_back({.Path = rel,
                       .SHA256 = sha256(body),
                       .Size = static_cast<int64_t>(body.size()),
                       .FileID = "id-" + rel,
                       .Expect = {.Check = false}});
      write(path("up/" + rel), body);
      pushes.push_back({.Path = "up/" + rel, .SHA256 = "h", .Size = 1});
      want.push_back(rel);
    }
    RecordingStatus report;
    // GrowTo stays 0, so the width is fixed at transfers and maxInFlight may not exceed it.
    Engine engine{slow, report, transfers};
    PullOutcome got = engine.RunPull(ctx_, root_, files);
    ASSERT_TRUE(got.Status) << got.Status.error().Message();
    EXPECT_EQ(got.Pulled, want);
    for (const auto& rel : want) EXPECT_EQ(read(path(rel)), rel + " body");
    ASSERT_TRUE(engine.RunPush(ctx_, root_, pushes, nullptr));
    std::vector<std::string> wantLines;
    for (size_t i = 0; i < want.size(); ++i) {
      wantLines.push_back(fmt::format("pull {} {}/8", want[i], i + 1));
    }
    for (size_t i = 0; i < want.size(); ++i) {
      wantLines.push_back(fmt::format("push up/{} {}/8", want[i], i + 1));
    }
    EXPECT_EQ(report.lines, wantLines);
    if (transfers == 1) {
      EXPECT_EQ(slow.maxInFlight, 1);
    } else {
      EXPECT_GT(slow.maxInFlight, 1);
      EXPECT_LE(slow.maxInFlight, transfers);
    }
    // The folder is emptied so the second width creates its directories afresh.
    fs::remove_all(root_);
    fs::create_directory(root_);
  }
}

// A run that may grow widens when each transfer waits (a slow link), never past its limit, and
// still reports and records in list order.
TEST_F(EngineTest, WaitingTransfersWidenTheRun) {
  SlowClient slow;
  std::vector<PushChange> pushes;
  std::vector<std::string> wantLines;
  for (int i = 0; i < 150; ++i) {
    std::string rel = fmt::format("f{}.x", i);  // not ending in 0: every call waits 20 ms
    write(path(rel), "x");
    pushes.push_back({.Path = rel, .SHA256 = "h", .Size = 1});
    wantLines.push_back(fmt::format("push {} {}/150", rel, i + 1));
  }
  RecordingStatus report;
  // The width starts at 2 and may double to 4, then 8. At 2, 20 ms calls finish about 100 files a
  // second; at 4 about 200, above the 125 another doubling requires, so the run widens.
  Engine engine{slow, report, 2, 8};
  ASSERT_TRUE(engine.RunPush(ctx_, root_, pushes, nullptr));
  EXPECT_EQ(report.lines, wantLines);
  EXPECT_GT(slow.maxInFlight, 2);
  EXPECT_LE(slow.maxInFlight, 8);
}

}  // namespace
}  // namespace kiv::sync
