// Repos and the file endpoints against a real kiv-server process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "server/api_test_helpers.h"
#include "server/http_util.h"

namespace kiv::server::testing {
namespace {

// Each byte is the low 8 bits of one mt19937 draw. The same seed always gives the same bytes,
// which the concurrent test uses to make pairs of pushes carry identical content.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Regular files under DATA/blobs, temporary ones included.
size_t blobCount(const ServerHarness& h) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.DataDir() + "/blobs")) {
    // The bool converts to 0 or 1, so directories and other entries add nothing.
    n += e.is_regular_file();
  }
  return n;
}

class ServerSyncTest : public ::testing::Test {
 protected:
  // Tests that need other options call start again, which replaces h_ and every member set here.
  void SetUp() override { start({}); }
  // Every test ends with a clean stop: SIGTERM, in-flight work finished, exit status 0.
  void TearDown() override {
    // h_ is null when StartServer failed, so there is no server to stop.
    if (!h_) return;
    auto stopped = h_->Stop();
    EXPECT_TRUE(stopped) << stopped.error().Message();
  }
  // The order matters: the server comes first, then a token for ann, then a client carrying that
  // token, then the repo created through that client.
  void start(ServerOptions opts) {
    h_ = StartServer(std::move(opts));
    ASSERT_TRUE(h_);
    auto token = h_->SignIn("ann@example.org");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    ann_ = client();
    repo_ = NewRepoID(*ann_, "ann-files");
    ASSERT_FALSE(repo_.empty());
  }

  // A new client of the running server, signed in as ann.
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>(h_->BaseURL());
    c->set_bearer_token_auth(token_);
    return c;
  }

  std::unique_ptr<ServerHarness> h_;
  std::string token_;
  std::unique_ptr<httplib::Client> ann_;
  std::string repo_;
};

TEST_F(ServerSyncTest, ReposGetSlugsAndEachUserSeesOnlyTheirs) {
  auto bo = SignedIn(*h_, "bo@example.org");
  // ann already owns the slug "ann-files" from start, so bo's request for it gets "-2". The
  // display name "Ann Files" also turns into "ann-files" and gets "-3". Slugs are therefore unique
  // across users, not only within one user.
  EXPECT_EQ(CreateRepo(*bo, R"({"slug":"ann-files"})")["slug"], "ann-files-2");
  EXPECT_EQ(CreateRepo(*bo, R"({"displayName":"Ann Files"})")["slug"], "ann-files-3");
  Json trip = CreateRepo(*bo, R"({"displayName":"Trip, 2024!"})");
  // Slugging "Trip, 2024!" lowercases it, drops the punctuation and turns the space into a hyphen.
  EXPECT_EQ(trip["slug"], "trip-2024");
  EXPECT_EQ(trip["displayName"], "Trip, 2024!");
  EXPECT_EQ(trip["visibility"], "public");
  // These are refused in turn: neither slug nor displayName, a slug with capitals and a space, and
  // a slug that is not a string.
  for (std::string bad : {R"({})", R"({"slug":"Bad Slug"})", R"({"slug":7})"}) {
    auto res = bo->Post("/api/repos", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }

  Json annRepos = BodyJSON(ann_->Get("/api/repos"))["repos"];
  ASSERT_EQ(annRepos.size(), 1u);
  EXPECT_EQ(annRepos[0]["id"], repo_);
  Json boRepos = BodyJSON(bo->Get("/api/repos"))["repos"];
  ASSERT_EQ(boRepos.size(), 3u);
  // bo's repos come back in creation order, and ann's list holds only her own repo.
  EXPECT_EQ(boRepos[0]["slug"], "ann-files-2");
  EXPECT_EQ(boRepos[2]["id"], trip["id"]);
}

TEST_F(ServerSyncTest, AnotherUsersRepoIsNotFound) {
  auto put = Push(*ann_, repo_, "secret.txt", "ann's");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200);
  std::string fileID = BodyJSON(put)["file"]["fileId"];
  auto bo = SignedIn(*h_, "bo@example.org");

  std::string base = "/api/sync/" + repo_;
  std::vector<httplib::Result> answers;
  // bo tries to read, pull, push and commit in ann's repo, and ann asks about a repo that does not
  // exist. All five must give the same answer, so a stranger cannot tell that another user's repo
  // exists.
  answers.push_back(bo->Get(base + "/server-manifest"));
  answers.push_back(Pull(*bo, repo_, fileID));
  answers.push_back(Push(*bo, repo_, "secret.txt", "overwritten"));
  answers.push_back(
      bo->Post(base + "/commit", R"({"deletedPaths":["secret.txt"]})", "application/json"));
  answers.push_back(ann_->Get("/api/sync/repo_unknown/server-manifest"));
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->status, 404) << i << ": " << answers[i]->body;
    EXPECT_EQ(ErrorText(answers[i]), "repo not found") << i;
  }
  httplib::Client anonymous(h_->BaseURL());
  // Without a token the answer is 401, whether or not the repo exists.
  EXPECT_EQ(anonymous.Get(base + "/server-manifest")->status, 401);
  EXPECT_EQ(Push(anonymous, repo_, "x.txt", "x")->status, 401);

  // Neither bo's push nor bo's commit changed ann's file.
  auto still = Pull(*ann_, repo_, fileID);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->body, "ann's");
}

TEST_F(ServerSyncTest, PushAndPullRoundTripByteExact) {
  // 3 << 20 is 3 MiB of random bytes.
  std::string big = randomBytes(3 << 20, 1);
  std::string allBytes;
  // Every byte value from 0 to 255, including NUL and 0xFF.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  // Stored in path byte order: "-" sorts before "/".
  const std::vector<std::pair<std::string, std::string>> files = {
      {"b.bin", big}, {"a/z.bin", allBytes}, {"a-b.txt", ""}, {"caf\xC3\xA9.md", "# hi\r\n"}};
  for (const auto& [path, content] : files) {
    auto res = Push(*ann_, repo_, path, content);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }
  Json manifest = Manifest(*ann_, repo_);
  ASSERT_EQ(manifest.size(), 4u);
  std::vector<std::string> order;
  for (const Json& f : manifest) order.push_back(f["path"]);
  // The listing is in byte order: '-' (0x2D) sorts before '/' (0x2F), and 'b' sorts before 'c'.
  EXPECT_EQ(order, (std::vector<std::string>{"a-b.txt", "a/z.bin", "b.bin", "caf\xC3\xA9.md"}));
  for (const auto& [path, content] : files) {
    auto entry = std::find_if(manifest.begin(), manifest.end(),
                              [&](const Json& f) { return f["path"] == path; });
    EXPECT_EQ((*entry)["sha256"], SHA256Hex(content));
    EXPECT_EQ((*entry)["size"], content.size());
    auto pulled = Pull(*ann_, repo_, (*entry)["fileId"]);
    ASSERT_TRUE(pulled);
    ASSERT_EQ(pulled->status, 200);
    // EXPECT_TRUE on == avoids gtest printing both 3 MiB strings when they differ.
    EXPECT_TRUE(pulled->body == content) << path;
  }

  // A new version gets a new file ID; the old one is gone.
  std::string oldID = manifest[2]["fileId"];
  ASSERT_EQ(Push(*ann_, repo_, "b.bin", "v2")->status, 200);
  Json after = Manifest(*ann_, repo_);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_NE(after[2]["fileId"], oldID);
  EXPECT_EQ(Pull(*ann_, repo_, after[2]["fileId"])->body, "v2");
  EXPECT_EQ(Pull(*ann_, repo_, oldID)->status, 404);
}

TEST_F(ServerSyncTest, ContentThatDoesNotMatchItsMetadataIsRefused) {
  const std::string content = "exactly this";
  // Each lie changes one declared field: the hash of other content, or a size one byte too large
  // or too small.
  const std::vector<std::function<void(OrderedJson&)>> lies = {
      [](OrderedJson& m) { m["sha256"] = SHA256Hex("something else"); },
      [&](OrderedJson& m) { m["size"] = content.size() + 1; },
      [&](OrderedJson& m) { m["size"] = content.size() - 1; },
  };
  for (size_t i = 0; i < lies.size(); ++i) {
    auto res = Push(*ann_, repo_, "f.txt", content, lies[i]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << i;
    EXPECT_NE(ErrorText(res).find("mismatch"), std::string::npos) << res->body;
  }
  EXPECT_TRUE(Manifest(*ann_, repo_).empty());
  // blobCount also counts temporary files, so a refused upload must not leave even a partial file
  // behind.
  EXPECT_EQ(blobCount(*h_), 0u) << "nothing of a refused upload stays on disk";
}

TEST_F(ServerSyncTest, WritesCheckPathsAndMetadata) {
  // The bad paths are: empty, absolute, an empty component, ".", "..", a trailing slash, a
  // backslash, an embedded NUL, and 1025 bytes. The length argument of 8 keeps the NUL, which the
  // char* constructor would cut off.
  const std::vector<std::string> badPaths = {"",
                                             "/abs.txt",
                                             "a//b.txt",
                                             "a/./b.txt",
                                             "../up.txt",
                                             "dir/",
                                             "a\\b.txt",
                                             std::string("nul\0.txt", 8),
                                             std::string(1025, 'p')};
  for (const std::string& path : badPaths) {
    auto res = Push(*ann_, repo_, path, "x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << path;
    Json commit;
    // The same path must also be refused when it is named for deletion.
    commit["deletedPaths"] = Json::array({path});
    EXPECT_EQ(
        ann_->Post("/api/sync/" + repo_ + "/commit", DumpJSON(commit), "application/json")->status,
        400)
        << path;
  }
  // The bad metadata cases are: an unknown visibility, a hash in uppercase hex, a negative size, a
  // size given as a string, no path at all, and a non-integer sortOrder.
  const std::vector<std::function<void(OrderedJson&)>> badMeta = {
      [](OrderedJson& m) { m["visibility"] = "secret"; },
      [](OrderedJson& m) { m["sha256"] = std::string(64, 'A'); },
      [](OrderedJson& m) { m["size"] = -1; },
      [](OrderedJson& m) { m["size"] = "1"; },
      [](OrderedJson& m) { m.erase("path"); },
      [](OrderedJson& m) { m["sortOrder"] = "first"; },
  };
  for (size_t i = 0; i < badMeta.size(); ++i) {
    auto res = Push(*ann_, repo_, "ok.txt", "x", badMeta[i]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << i << ": " << res->body;
  }
  httplib::MultipartFormDataItems fileFirst = {{"file", "x", "ok.txt", "application/octet-stream"},
                                               {"metadata", R"({"path":"ok.txt"})", "", ""}};
  // A file part sent before its metadata is refused, and so is a push with a JSON body instead of
  // multipart.
  EXPECT_EQ(ann_->Post(("/api/sync/" + repo_ + "/push").c_str(), fileFirst)->status, 400);
  EXPECT_EQ(ann_->Post("/api/sync/" + repo_ + "/push", "{}", "application/json")->status, 400);
  // JSON text cannot carry invalid UTF-8; raw bytes in the metadata are refused.
  httplib::MultipartFormDataItems rawBytes = {
      {"metadata",
       "{\"path\":\"bad\xFF.txt\",\"sha256\":\"" + SHA256Hex("x") +
           "\",\"size\":1,\"visibility\":\"public\"}",
       "", ""},
      {"file", "x", "bad.txt", "application/octet-stream"}};
  EXPECT_EQ(ann_->Post(("/api/sync/" + repo_ + "/push").c_str(), rawBytes)->status, 400);
  // None of the refused requests above stored anything.
  EXPECT_TRUE(Manifest(*ann_, repo_).empty());

  // 1024 bytes is accepted where 1025 was refused above, together with a caption and an integer
  // sortOrder.
  auto longest = Push(*ann_, repo_, std::string(1024, 'p'), "x", [](OrderedJson& m) {
    m["caption"] = "c";
    m["sortOrder"] = 0;
  });
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->status, 200) << longest->body;
}

// The listing, written as its rows are read, is byte for byte the compact encoding of the whole
// document {"files":[...]}: for an empty repo, for names that need escaping or are not ASCII,
// and for more rows than one write to the connection holds.
TEST_F(ServerSyncTest, ListingIsTheEncodingOfTheWholeDocument) {
  auto listing = [&] {
    auto res = ann_->Get("/api/sync/" + repo_ + "/server-manifest");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no response");
    // On failure the listing is an empty string, which fails the comparisons that follow.
    return res ? res->body : std::string();
  };
  EXPECT_EQ(listing(), R"({"files":[]})");

  // The paths need a JSON escape (a quote, a tab, control byte 0x01), include DEL, which JSON does
  // not escape, cover two-, three- and four-byte UTF-8, and include HTML characters that JSON
  // leaves alone. The literal is split after \x01 because otherwise the hex escape would swallow
  // the "c" that follows.
  std::vector<std::string> paths = {
      "quote\"d.txt",
      "tab\tand\x01"
      "control.txt",
      "del\x7F.txt",
      "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt",
      "\xF0\x9F\x98\x80.png",
      "<b>&amp;/x.txt",
  };
  // 250 paths of more than 400 bytes each make the listing larger than 128 KiB.
  for (int i = 0; i < 250; ++i)
    paths.push_back("bulk/" + std::string(400, 'p') + std::to_string(i));
  for (size_t i = 0; i < paths.size(); ++i) {
    // With i % 3 there are only three distinct contents, so many files share a hash.
    auto res = Push(*ann_, repo_, paths[i], "content " + std::to_string(i % 3));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << paths[i] << ": " << res->body;
  }
  const std::string body = listing();
  EXPECT_GT(body.size(), 128u * 1024) << "spans several writes";
  EXPECT_NE(body.find(R"("path":"quote\"d.txt")"), std::string::npos);
  EXPECT_NE(body.find(R"("path":"tab\tand\u0001control.txt")"), std::string::npos);

  // The document is rebuilt from the parsed fields with FileJSON and dumped compactly. Equality
  // below means the streamed output matches that whole encoding byte for byte.
  auto parsed = ParseJSON(body);
  ASSERT_TRUE(parsed && parsed->contains("files"));
  OrderedJson whole;
  whole["files"] = OrderedJson::array();
  std::vector<std::string> listed;
  for (const Json& f : (*parsed)["files"]) {
    StoredFile stored{f["fileId"], repo_, f["path"], f["sha256"], f["size"]};
    whole["files"].push_back(FileJSON(stored));
    listed.push_back(stored.Path);
  }
  EXPECT_EQ(body, DumpJSON(whole));
  // std::char_traits<char> compares as unsigned char, so the non-ASCII paths sort after the ASCII
  // ones.
  std::sort(paths.begin(), paths.end());  // byte order
  EXPECT_EQ(listed, paths);
}

TEST_F(ServerSyncTest, QuotaCountsWhatAPushWouldLeaveStored) {
  // The server restarts with a 100-byte quota, and start gives it a new repo_ and client.
  start({.QuotaBytes = 100});
  ASSERT_EQ(Push(*ann_, repo_, "a.bin", std::string(60, 'a'))->status, 200);
  // 60 stored plus 41 more is 101, which is over 100.
  auto over = Push(*ann_, repo_, "b.bin", std::string(41, 'b'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(ErrorText(over), "quota_exceeded");
  // Replacing a file only counts the difference; the quota spans all of the user's repos.
  EXPECT_EQ(Push(*ann_, repo_, "a.bin", std::string(90, 'c'))->status, 200);
  std::string other = NewRepoID(*ann_, "ann-other");
  // After the replacement 90 bytes are stored. 90 + 11 = 101 is refused and 90 + 10 = 100 is
  // accepted, so a total equal to the quota is allowed.
  EXPECT_EQ(Push(*ann_, other, "c.bin", std::string(11, 'd'))->status, 413);
  EXPECT_EQ(Push(*ann_, other, "c.bin", std::string(10, 'd'))->status, 200);
  // The refused b.bin left no entry behind.
  EXPECT_EQ(Manifest(*ann_, repo_).size(), 1u);
}

TEST_F(ServerSyncTest, OversizedUploadsAreRefused) {
  // 104857601 is 100 MiB + 1. The declared size alone is refused, even though only one byte is
  // sent.
  auto declared =
      Push(*ann_, repo_, "huge.bin", "x", [](OrderedJson& m) { m["size"] = 104857601; });
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  // The body is 100 MiB plus 2 MiB, sent raw rather than as multipart. It is refused for its size
  // and still answered with an error text.
  std::string body(104857600 + (2 << 20), 'x');
  auto res = ann_->Post("/api/sync/" + repo_ + "/push", body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_FALSE(ErrorText(res).empty());
}

TEST_F(ServerSyncTest, CommitDeletesListedPathsAndCountsThem) {
  for (std::string p : {"a.txt", "b.txt", "keep/c.txt"}) {
    ASSERT_EQ(Push(*ann_, repo_, p, "content of " + p)->status, 200);
  }
  auto commit = [&](const std::string& body) {
    return ann_->Post("/api/sync/" + repo_ + "/commit", body, "application/json");
  };
  // The duplicate a.txt and the missing path add nothing: only the two rows actually removed are
  // counted.
  auto res = commit(R"({"deletedPaths":["a.txt","b.txt","missing.txt","a.txt"]})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(BodyJSON(res), Json::parse(R"({"ok":true,"deleted":2})"));
  Json manifest = Manifest(*ann_, repo_);
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["path"], "keep/c.txt");
  // An empty list deletes 0 files, while a string where a list belongs is a 400.
  EXPECT_EQ(BodyJSON(commit(R"({"deletedPaths":[]})"))["deleted"], 0);
  EXPECT_EQ(commit(R"({"deletedPaths":"a.txt"})")->status, 400);
}

TEST_F(ServerSyncTest, RestartServesTheSameReposAndFiles) {
  std::string content = randomBytes(200000, 7);
  ASSERT_EQ(Push(*ann_, repo_, "photos/x.jpg", content)->status, 200);
  Json before = Manifest(*ann_, repo_);

  auto restarted = h_->Restart();
  ASSERT_TRUE(restarted) << restarted.error().Message();
  // The session from before the restart still signs ann in.
  auto again = client();
  Json repos = BodyJSON(again->Get("/api/repos"))["repos"];
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["id"], repo_);
  // The manifest must be identical, file IDs included.
  EXPECT_EQ(Manifest(*again, repo_), before);
  EXPECT_EQ(Pull(*again, repo_, before[0]["fileId"])->body, content);
}

TEST_F(ServerSyncTest, ConcurrentPushesToOneRepoLoseNoFile) {
  constexpr int kPushes = 10;
  std::vector<std::string> contents;
  for (int i = 0; i < kPushes; ++i) {
    // Two pushes share each content, so blob placement races as well.
    contents.push_back(randomBytes(300000, 100 + i / 2));
  }
  std::vector<int> statuses(kPushes, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPushes; ++i) {
    threads.emplace_back([&, i] {
      auto c = client();
      auto res = Push(*c, repo_, "f" + std::to_string(i) + ".bin", contents[i]);
      // Each thread writes only its own slot, and the slots are read after join.
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPushes; ++i) EXPECT_EQ(statuses[i], 200) << i;

  Json manifest = Manifest(*ann_, repo_);
  ASSERT_EQ(manifest.size(), static_cast<size_t>(kPushes));
  for (const Json& f : manifest) {
    // "f7.bin" gives "7.bin" after substr(1), and stoi stops at the '.', giving 7.
    int i = std::stoi(f["path"].get<std::string>().substr(1));
    EXPECT_EQ(Pull(*ann_, repo_, f["fileId"])->body, contents[i]) << i;
  }
}

// kiv-server killed while several clients upload at once (uploads then share transactions):
// after the restart every upload it answered is listed whole, and every listed file is one
// that was sent, whole.
TEST_F(ServerSyncTest, KilledDuringConcurrentUploadsKeepsEveryAnsweredFile) {
  constexpr int kClients = 4;
  std::mutex mu;
  // A path is recorded before its push, so a file the server stored before dying still has content
  // to compare against.
  std::map<std::string, std::string> sent;  // path -> content, every upload started
  std::set<std::string> answered;           // paths the server answered 200
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto c = client();
      for (int i = 0; !stop; ++i) {
        std::string path = "c" + std::to_string(t) + "/f" + std::to_string(i);
        // The seed 1000 * t + i differs for every client and iteration while i is below 1000, and
        // the sizes run from 2000 to 2006 bytes.
        std::string content = randomBytes(2000 + i % 7, 1000 * t + i);
        {
          std::lock_guard lock(mu);
          sent[path] = content;
        }
        auto res = Push(*c, repo_, path, content);
        // The first failed push ends that client's loop.
        if (!res || res->status != 200) return;  // the server is gone
        std::lock_guard lock(mu);
        answered.insert(path);
      }
    });
  }
  // Uploads run for 400 ms before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto restarted = h_->KillAndRestart();
  // Clients whose pushes reach the restarted server go on until they see stop; their paths are
  // recorded like any others.
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(restarted) << restarted.error().Message();
  // At least one upload must have been answered, or the checks below would prove nothing.
  ASSERT_FALSE(answered.empty());

  auto again = client();
  Json manifest = Manifest(*again, repo_);
  std::set<std::string> listed;
  for (const Json& f : manifest) {
    const std::string path = f["path"];
    listed.insert(path);
    // Every listed file was sent, and it holds exactly what was sent, never a partial upload.
    ASSERT_TRUE(sent.count(path)) << path;
    auto pulled = Pull(*again, repo_, f["fileId"]);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->body, sent[path]) << path;
  }
  // No upload that was answered 200 was lost in the kill.
  for (const std::string& path : answered) EXPECT_TRUE(listed.count(path)) << path;
}

}  // namespace
}  // namespace kiv::server::testing
