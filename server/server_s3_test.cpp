// kiv-server with its file contents in an object store (Swift's S3 API) and its metadata in
// PostgreSQL: what the store's refusals and a crash at the wrong moment look like to clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "server/api_test_helpers.h"
#include "server/pg.h"
#include "server/s3.h"

namespace kiv::server::testing {
namespace {

class ServerS3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto opts = testsupport::PostgresAndS3(&why);
    ASSERT_TRUE(opts) << opts.error().Message();
    if (!*opts) GTEST_SKIP() << why;
    opts_ = **opts;
    auto parsed = ParseBlobsURL(opts_.BlobsURL);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(S3SettingsFromEnv(*parsed, [](const char* n) { return std::getenv(n); }));
    bucket_ = std::make_unique<S3Client>(*parsed);
  }
  size_t objects() {
    auto keys = bucket_->List("blobs/");
    EXPECT_TRUE(keys) << keys.error().Message();
    return keys ? keys->size() : 0;
  }
  bool listed(httplib::Client& c, const std::string& repo, const std::string& path) {
    for (const Json& f : Manifest(c, repo)) {
      if (f.value("path", "") == path) return true;
    }
    return false;
  }

  ServerOptions opts_;
  std::unique_ptr<S3Client> bucket_;
};

// The server dies after the object store took a content and before its row committed: the file
// is not listed (its client never saw it stored, and pushes it again), the object is an orphan
// that the next start registers for collection, and the next push of it works.
TEST_F(ServerS3Test, AKillBetweenTheUploadAndTheRowLeavesNothingListed) {
  auto h = StartServer(opts_);
  ASSERT_TRUE(h);
  auto c = SignedIn(*h, "crash@example.org");
  const std::string repo = NewRepoID(*c, "crash");
  const std::string content(2 << 20, 'k');

  // Uploads wait for the owner's row lock after the content is stored: holding it here stops
  // the upload just there.
  auto lock = PgConn::Connect(opts_.DatabaseURL);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE((*lock)->Exec("BEGIN"));
  ASSERT_TRUE((*lock)->Exec("SELECT 1 FROM users WHERE email = $1 FOR UPDATE",
                            {std::string("crash@example.org")}));
  c->set_read_timeout(30);
  std::thread push([&] { (void)Push(*c, repo, "big.bin", content); });  // cut off by the kill
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (objects() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(objects(), 1u) << "the content reached the object store";
  // The dead server's transaction still waits for the lock, holding its content's row, which
  // the restart's start-up needs: the lock goes once the server is dead.
  Status restarted;
  std::thread restart([&] { restarted = h->KillAndRestart(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE((*lock)->Exec("ROLLBACK"));
  restart.join();
  push.join();
  ASSERT_TRUE(restarted) << restarted.error().Message();

  auto c2 = SignedIn(*h, "crash@example.org");
  EXPECT_FALSE(listed(*c2, repo, "big.bin"));
  auto pending = PgConn::Connect(opts_.DatabaseURL);
  ASSERT_TRUE(pending);
  auto orphan = (*pending)->Exec(
      "SELECT 1 FROM contents WHERE sha256 = $1 AND unreferenced_since IS NOT NULL",
      {SHA256Hex(content)});
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->Rows(), 1) << "registered for collection after the grace period";

  auto again = Push(*c2, repo, "big.bin", content);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  Json files = Manifest(*c2, repo);
  ASSERT_EQ(files.size(), 1u);
  auto pulled = Pull(*c2, repo, files[0].value("fileId", ""));
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->status, 200);
  EXPECT_TRUE(pulled->body == content);
  ASSERT_TRUE(h->Stop());
}

// Credentials the object store does not accept stop the server at start, saying why.
TEST_F(ServerS3Test, RefusesToStartWithCredentialsTheStoreRejects) {
  const char* saved = std::getenv("AWS_SECRET_ACCESS_KEY");
  const std::string secret = saved ? saved : "";
  setenv("AWS_SECRET_ACCESS_KEY", "a-wrong-secret", 1);
  auto h = testsupport::ServerHarness::Start(opts_);
  setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
  ASSERT_FALSE(h);
  const std::string msg = h.error().Message();
  EXPECT_NE(msg.find("SignatureDoesNotMatch"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("a-wrong-secret"), std::string::npos) << msg;
}

}  // namespace
}  // namespace kiv::server::testing
