// Random edits on two devices and on the server, synced in random order. In the end every side
// holds the same files, and every content anyone wrote is still somewhere (at a path or in a
// "_" copy) unless an edit replaced or removed it where it was at that moment.
//
// KIV_RANDOM_SEED and KIV_RANDOM_ROUNDS replay a run; the seed is printed.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "server_files.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // path -> content

// Distinct stems, so the trail of one file (with its "_" copies) can be picked from the log.
// No path names a directory of another, so files and directories never clash.
const std::vector<std::string> kPaths = {
    "alpha.txt",         "beta.md",         "gamma",
    "docs/delta.txt",    "docs/epsilon.md", "docs/deep/zeta.txt",
    "docs/deep/eta.png", "~misc/theta.txt"};
const std::array<std::string, 3> kSides = {"A", "B", "S"};

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::strtoull(s, nullptr, 10) : fallback;
}

Files folderFiles(const std::string& folder) {
  Files m;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".kiv") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      m[fs::relative(it->path(), folder).string()] = ReadFileOrEmpty(it->path().string());
    }
  }
  return m;
}

std::string joined(const Json& list) {
  std::string s;
  if (!list.is_array()) return s;
  for (const auto& p : list) s += (s.empty() ? "" : ",") + p.get<std::string>();
  return s;
}

// One line per run: what it moved aside, transferred and deleted, or why it stopped.
std::string summary(const RunResult& r) {
  std::string s = "exit " + std::to_string(r.status);
  for (const auto& e : Events(r.out)) {
    std::string type = e.value("type", "");
    if (type == "resolved") s += " moved " + e.value("file", "") + "->" + e.value("renamedTo", "");
    if (type == "conflict") s += " conflict " + e.value("file", "");
    if (type == "warn" || type == "success") s += " [" + e.value("message", "") + "]";
    if (type == "error") s += " error[" + e.value("error", "") + "]";
    if (type != "complete") continue;
    for (const char* k :
         {"pushedFiles", "pulledFiles", "deletedServerFiles", "deletedLocalFiles"}) {
      if (e.contains(k)) s += std::string(" ") + k + "[" + joined(e[k]) + "]";
    }
  }
  return s;
}

class RandomSync : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    Login("ann@example.test");
    dev_ = {Folder("A"), Folder("B")};
    OnSecondServer(dev_[1]);
    ASSERT_EQ(Kiv({"init", dev_[0], "--repo", "r"}).status, 0);
    ASSERT_EQ(Kiv({"init", dev_[1], "--repo", "r"}).status, 0);
    scratch_ = Folder("scratch");
    token_ = ReadFileOrEmpty(home_ + "/.config/kiv/auth_token");
    repoID_ = RepoIDOf(dev_[0]);
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string anyKey(const Files& m) {
    return std::next(m.begin(), static_cast<std::ptrdiff_t>(pick(m.size())))->first;
  }
  void note(const std::string& line) { log_.push_back("r" + std::to_string(round_) + " " + line); }

  api::Client client() {
    api::Client c = api::NewClient(server_->BaseURL(), token_);
    c.WithRepo(repoID_);
    return c;
  }

  Files serverFiles() {
    Files m;
    Context ctx;
    api::Client c = client();
    auto manifest = c.GetServerManifest(ctx);
    EXPECT_TRUE(manifest.has_value()) << manifest.error().Message();
    if (!manifest) return m;
    for (const auto& f : *manifest) {
      // A stored version never changes, so each is fetched once: checks run after every sync,
      // and refetching every file each time grows with the moved-aside copies.
      std::string& body = fetched_[f.FileID + " " + f.SHA256];
      if (body.empty()) {
        auto s = c.PullFile(ctx, f.FileID, [&](std::string_view chunk) -> Status {
          body.append(chunk);
          return {};
        });
        EXPECT_TRUE(s.has_value()) << f.Path << ": " << s.error().Message();
      }
      m[f.Path] = body;
    }
    return m;
  }

  // A content nobody wrote before, of varying length.
  std::string newContent(const std::string& side, const std::string& path) {
    std::string id = "c" + std::to_string(written_.size() + 1);
    std::string content = id + " " + side + " " + path + "\n" + std::string(pick(300), 'x');
    written_.insert(content);
    return content;
  }

  // `old` was at the place an edit just replaced or removed: losing it is explained.
  void replacing(const Files& at, const std::string& path, const std::string& now = "") {
    auto it = at.find(path);
    if (it != at.end() && it->second != now) replaced_.insert(it->second);
  }

  static std::string idOf(const std::string& content) {
    return content.substr(0, content.find(' '));
  }

  void editDevice(size_t d) {
    const std::string& folder = dev_[d];
    Files now = folderFiles(folder);
    size_t op = pick(10);
    if (op < 3 && !now.empty()) {  // delete any file, "_" copies included
      std::string path = anyKey(now);
      replacing(now, path);
      fs::remove(folder + "/" + path);
      note(kSides[d] + " delete " + path);
      return;
    }
    std::string path = op == 3 && !now.empty() ? anyKey(now) : kPaths[pick(kPaths.size())];
    std::string content;
    if (op == 4) {  // agree with the other device, if it has something there
      Files other = folderFiles(dev_[1 - d]);
      if (other.contains(path)) content = other[path];
    }
    if (content.empty()) content = newContent(kSides[d], path);
    replacing(now, path, content);
    WriteFile(folder + "/" + path, content);
    note(kSides[d] + " write " + path + " " + idOf(content));
  }

  void editServer() {
    Files now = serverFiles();
    size_t op = pick(10);
    if (op < 3 && !now.empty()) {
      std::string path = anyKey(now);
      replacing(now, path);
      Context ctx;
      auto n = client().CommitDeletions(ctx, {path});
      ASSERT_TRUE(n.has_value() && *n == 1) << path;
      note("S delete " + path);
      return;
    }
    std::string path = op == 3 && !now.empty() ? anyKey(now) : kPaths[pick(kPaths.size())];
    std::string content = newContent("S", path);
    replacing(now, path, content);
    PushContent(server_->BaseURL(), token_, repoID_, scratch_, path, content);
    note("S write " + path + " " + idOf(content));
  }

  // Runs one sync; true when it found nothing to do. A sync without a strategy may stop on
  // conflicts, and then it must have changed nothing anywhere.
  bool syncDevice(size_t d, bool resolve) {
    std::vector<std::string> args{"--json", "sync", dev_[d]};
    if (resolve) args.insert(args.end(), {"--resolve", "keep-both"});
    Files filesBefore, serverBefore;
    std::string indexBefore = ReadFileOrEmpty(dev_[d] + "/.kiv/index");
    if (!resolve) {
      filesBefore = folderFiles(dev_[d]);
      serverBefore = serverFiles();
    }
    RunResult r = Kiv(args);
    tally_["runs"]++;
    tally_["moved aside"] += EventsOfType(r.out, "resolved").size();
    note(kSides[d] + (resolve ? " sync keep-both: " : " sync: ") + summary(r));
    if (r.status == 0)
      return r.out.find("\"message\":\"Everything up to date\"") != std::string::npos;
    bool blocked = !resolve && r.status == 1 && !EventsOfType(r.out, "conflict").empty();
    EXPECT_TRUE(blocked) << r.out << r.err << recentLog();
    if (blocked) {
      tally_["blocked"]++;
      EXPECT_EQ(folderFiles(dev_[d]), filesBefore) << recentLog();
      EXPECT_EQ(ReadFileOrEmpty(dev_[d] + "/.kiv/index"), indexBefore) << recentLog();
      EXPECT_EQ(serverFiles(), serverBefore) << recentLog();
    }
    return false;
  }

  bool syncUntilQuiet() {
    for (int pass = 0; pass < 8 && !HasFailure(); pass++) {
      bool quietA = syncDevice(0, true);
      bool quietB = syncDevice(1, true);
      if (quietA && quietB) return true;
    }
    return false;
  }

  std::string recentLog(size_t n = 20) const {
    std::string s = "\nlast steps (seed " + std::to_string(seed_) + "):\n";
    for (size_t i = log_.size() > n ? log_.size() - n : 0; i < log_.size(); i++)
      s += log_[i] + "\n";
    return s;
  }

  // The steps since a content was written that name its first path's stem (so its "_" copies).
  std::string trail(const std::string& content) const {
    std::string head = content.substr(0, content.find('\n'));
    std::string stem = fs::path(head.substr(head.rfind(' ') + 1)).stem().string();
    std::string s;
    bool since = false;
    for (const auto& line : log_) {
      since = since || line.ends_with(" " + idOf(content));
      if (since && line.find(stem) != std::string::npos) s += "  " + line + "\n";
    }
    return s;
  }

  // Every content written is at some path on some side, unless an edit replaced it.
  void checkNothingLost(const std::vector<Files>& sides) {
    std::set<std::string> present;
    for (const auto& files : sides) {
      for (const auto& [path, content] : files) present.insert(content);
    }
    for (const auto& c : written_) {
      if (replaced_.contains(c) || present.contains(c)) continue;
      ADD_FAILURE() << "lost without an edit over it: " << c.substr(0, c.find('\n')) << " (seed "
                    << seed_ << ", round " << round_ << ")\n"
                    << trail(c);
    }
  }
  void checkNothingLost() {
    checkNothingLost({folderFiles(dev_[0]), folderFiles(dev_[1]), serverFiles()});
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::array<std::string, 2> dev_;
  std::string scratch_, token_, repoID_;
  std::set<std::string> written_, replaced_;
  std::map<std::string, std::string> fetched_;  // "fileID sha256" -> content
  std::map<std::string, size_t> tally_;         // what the syncs did, to show what a seed covered
  std::vector<std::string> log_;
  int round_ = 0;
};

TEST_F(RandomSync, EditsEverywhereConvergeWithoutLoss) {
  seed_ = envNumber("KIV_RANDOM_SEED", 20260101);
  rng_.seed(seed_);
  int rounds = static_cast<int>(envNumber("KIV_RANDOM_ROUNDS", 300));
  std::cout << "seed " << seed_ << ", " << rounds << " rounds\n";
  for (round_ = 1; round_ <= rounds && !HasFailure(); round_++) {
    for (size_t n = 1 + pick(2); n > 0; n--) {
      size_t side = pick(3);
      if (side == 2) {
        editServer();
      } else {
        editDevice(side);
      }
    }
    for (size_t n = pick(3); n > 0 && !HasFailure(); n--) {
      syncDevice(pick(2), pick(4) != 0);
      checkNothingLost();  // a sync moves contents around but never destroys one
    }
  }
  if (HasFailure()) return;
  ASSERT_TRUE(syncUntilQuiet()) << "no quiet state after 8 passes" << recentLog(40);

  Files a = folderFiles(dev_[0]), b = folderFiles(dev_[1]), s = serverFiles();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, s);
  for (const auto& folder : dev_) {
    EXPECT_EQ(Kiv({"--json", "status", "--remote", folder}).out,
              "{\"type\":\"status\",\"protocol\":1,\"changes\":null,\"remote\":{\"toPull\":0,"
              "\"toDelete\":0,\"conflicts\":0,\"changes\":null}}\n");
  }
  checkNothingLost({a, b, s});
  std::cout << written_.size() << " contents written, " << replaced_.size() << " replaced, "
            << a.size() << " files at the end; syncs: " << tally_["runs"]
            << ", blocked by conflicts " << tally_["blocked"] << ", files moved aside "
            << tally_["moved aside"] << "\n";
}

// Two devices, each editing only its own files, sync at the same moment with plain `sync`.
// Nobody changed a file on both sides, so no run may report a conflict; nothing may be lost;
// and a few further runs settle both devices and the server on the same files.
TEST_F(RandomSync, DevicesSyncingAtTheSameMomentNeverConflict) {
  seed_ = envNumber("KIV_RANDOM_SEED", 20261215);
  rng_.seed(seed_);
  int rounds = static_cast<int>(envNumber("KIV_RANDOM_ROUNDS", 15));
  std::cout << "seed " << seed_ << ", " << rounds << " rounds\n";
  auto ownPath = [&](size_t d) {
    static const std::vector<std::string> stems = {"one.txt", "two.md", "docs/three.txt",
                                                   "docs/deep/four.txt"};
    std::string stem = stems[pick(stems.size())];
    size_t slash = stem.rfind('/');
    return slash == std::string::npos
               ? kSides[d] + stem
               : stem.substr(0, slash + 1) + kSides[d] + stem.substr(slash + 1);
  };
  auto plainSync = [&](size_t d) { return Kiv({"--json", "sync", dev_[d]}); };
  auto checkNoConflict = [&](size_t d, const RunResult& r) {
    EXPECT_EQ(r.status, 0) << kSides[d] << ": " << r.out << r.err << recentLog();
    EXPECT_TRUE(EventsOfType(r.out, "conflict").empty()) << r.out << recentLog();
    EXPECT_TRUE(EventsOfType(r.out, "resolved").empty()) << r.out << recentLog();
  };
  for (round_ = 1; round_ <= rounds && !HasFailure(); round_++) {
    for (size_t d = 0; d < 2; d++) {
      for (size_t n = 1 + pick(3); n > 0; n--) {
        std::string path = ownPath(d);
        Files now = folderFiles(dev_[d]);
        if (pick(4) == 0 && now.contains(path)) {
          replacing(now, path);
          fs::remove(dev_[d] + "/" + path);
          note(kSides[d] + " delete " + path);
        } else {
          std::string content = newContent(kSides[d], path);
          replacing(now, path, content);
          WriteFile(dev_[d] + "/" + path, content);
          note(kSides[d] + " write " + path + " " + idOf(content));
        }
      }
    }
    std::array<RunResult, 2> runs;
    std::thread other([&] { runs[1] = plainSync(1); });
    runs[0] = plainSync(0);
    other.join();
    for (size_t d = 0; d < 2; d++) {
      note(kSides[d] + " sync (at once): " + summary(runs[d]));
      checkNoConflict(d, runs[d]);
    }
    checkNothingLost();
  }
  if (HasFailure()) return;
  bool quiet = false;
  for (int pass = 0; pass < 4 && !quiet && !HasFailure(); pass++) {
    quiet = true;
    for (size_t d = 0; d < 2; d++) {
      RunResult r = plainSync(d);
      note(kSides[d] + " sync: " + summary(r));
      checkNoConflict(d, r);
      quiet = quiet && r.out.find("\"message\":\"Everything up to date\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(quiet) << "no quiet state after 4 passes" << recentLog(40);
  Files a = folderFiles(dev_[0]), b = folderFiles(dev_[1]), srv = serverFiles();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, srv);
  checkNothingLost({a, b, srv});
}

}  // namespace
}  // namespace kiv::e2e
