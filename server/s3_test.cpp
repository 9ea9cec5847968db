// The object-store client: its signing against published examples, its configuration, and its
// behaviour against a real store (Swift's S3 API).
#include "server/s3.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "server/crypto.h"
#include "server/store.h"
#include "support/files.h"
#include "support/swift.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

// One request received on a 127.0.0.1 socket; answers 200 with an empty body.
class CapturingServer {
 public:
  explicit CapturingServer(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, answer_.data(), answer_.size());
      close(c);
    });
  }
  ~CapturingServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  // The request's headers, by lower-case name; waits for the request.
  std::map<std::string, std::string> Headers() {
    thread_.join();
    std::map<std::string, std::string> out;
    size_t at = request_.find("\r\n");
    out[":request"] = request_.substr(0, at);
    while (at != std::string::npos) {
      size_t next = request_.find("\r\n", at + 2);
      std::string line = request_.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      at = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return out;
  }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The S3 signing examples published with SigV4 (virtual-hosted bucket "examplebucket"). The
// request goes to a local socket in place of the named host; what is checked is the
// Authorization header that our request set-up makes libcurl send. curl takes the x-amz-date
// header given to it as the time of signing, and signs the x-amz-content-sha256 header given to
// it as the payload hash (the PUT's body is not sent here; its hash is). It signs the path as it
// is in the URL, so the PUT's "$" goes in already encoded, as the canonical form has it.
TEST(S3Signing, MatchesThePublishedExamples) {
  const struct {
    std::string name, method, key, payloadSHA256;
    std::vector<std::string> headers;
    std::string signedHeaders, signature;
  } cases[] = {
      {"GET with a range",
       "GET",
       "test.txt",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       {"Range: bytes=0-9", "x-amz-date: 20130524T000000Z"},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT with a payload hash",
       "PUT",
       "test%24file.text",
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       {"Date: Fri, 24 May 2013 00:00:00 GMT", "x-amz-date: 20130524T000000Z",
        "x-amz-storage-class: REDUCED_REDUNDANCY"},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingServer server;
    S3Config config;
    config.Endpoint = "http://examplebucket.s3.amazonaws.com";
    config.Region = "us-east-1";
    config.AccessKey = "AKIAIOSFODNN7EXAMPLE";
    config.SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    S3Client::Handle h(config, c.key, "", c.payloadSHA256, c.headers);
    const std::string to =
        "examplebucket.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(server.Port());
    curl_slist* connectTo = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(h.curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    ASSERT_EQ(curl_easy_perform(h.curl), CURLE_OK);
    curl_slist_free_all(connectTo);
    auto headers = server.Headers();
    EXPECT_EQ(headers[":request"], c.method + " /" + c.key + " HTTP/1.1");
    EXPECT_EQ(headers["authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=" +
                  c.signedHeaders + ", Signature=" + c.signature);
    EXPECT_EQ(headers["x-amz-content-sha256"], c.payloadSHA256);
  }
}

// A store out of space (507, as Swift's object servers and others answer) fails the upload as
// storage full, which the push route answers with 507. Swift's proxy turns its servers' 507 into
// 503 for clients, so a local socket plays the store here.
TEST(S3Errors, AFullStoreIsStorageFull) {
  const std::string body =
      "<?xml version=\"1.0\"?><Error><Code>XMinioStorageFull</Code><Message>no "
      "room</Message></Error>";
  CapturingServer server("HTTP/1.1 507 Insufficient Storage\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  S3Config config;
  config.Endpoint = "http://127.0.0.1:" + std::to_string(server.Port());
  config.Bucket = "b12";
  config.Region = "us-east-1";
  config.AccessKey = "a";
  config.SecretKey = "s";
  testsupport::TempDir tmp("kiv-s3");
  const std::string path = tmp.path() + "/f";
  std::ofstream(path) << "x";
  auto st = S3Client(config).Put("blobs/k", path, SHA256Hex("x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsStorageFull(st.error())) << st.error().Message();
  EXPECT_NE(st.error().Message().find("XMinioStorageFull: no room"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(server.Headers()[":request"], "PUT /b12/blobs/k HTTP/1.1") << "path-style";
}

TEST(S3Config, ParsesTheBlobsURLAndRefusesMalformedOnes) {
  auto ok = ParseBlobsURL("s3://kiv-files?endpoint=http://10.1.2.3:9000/&region=eu-west-1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Bucket, "kiv-files");
  EXPECT_EQ(ok->Endpoint, "http://10.1.2.3:9000");
  EXPECT_EQ(ok->Region, "eu-west-1");
  auto encoded = ParseBlobsURL("s3://b12?endpoint=https%3A%2F%2Fs3.example.org");
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_EQ(encoded->Endpoint, "https://s3.example.org");
  EXPECT_EQ(encoded->Region, "");

  const struct {
    const char* url;
    const char* says;
  } bad[] = {
      {"gs://b12?endpoint=http://h", "only s3://"},
      {"s3://?endpoint=http://h", "no bucket"},
      {"s3://Bad_Bucket?endpoint=http://h", "not a valid bucket name"},
      {"s3://b12", "no endpoint"},
      {"s3://b12?endpoint=ftp://h", "not an http(s)"},
      {"s3://b12?endpoint=http://h/some/path", "not an http(s)"},
      {"s3://b12?endpoint=http://user:pw@h", "not an http(s)"},
      {"s3://b12?endpoint=not a url", "not an http(s)"},
      {"s3://b12?endpoint=http://h&colour=blue", "unknown parameter"},
      {"s3://b12?endpoint=http://h%zz", "percent-encoding"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url);
    auto r = ParseBlobsURL(c.url);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << r.error().Message();
  }
}

TEST(S3Config, TakesCredentialsAndRegionFromTheEnvironment) {
  auto lookup = [](std::map<std::string, std::string> env) {
    return [env = std::move(env)](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
  };
  S3Config c;
  ASSERT_TRUE(S3SettingsFromEnv(c, lookup({{"AWS_ACCESS_KEY_ID", "a:b"},
                                           {"AWS_SECRET_ACCESS_KEY", "s"},
                                           {"AWS_SESSION_TOKEN", "t"},
                                           {"AWS_DEFAULT_REGION", "r-1"}})));
  EXPECT_EQ(c.AccessKey, "a:b");
  EXPECT_EQ(c.SecretKey, "s");
  EXPECT_EQ(c.SessionToken, "t");
  EXPECT_EQ(c.Region, "r-1");
  S3Config fromURL;
  fromURL.Region = "url-region";
  ASSERT_TRUE(S3SettingsFromEnv(fromURL, lookup({{"AWS_ACCESS_KEY_ID", "a"},
                                                 {"AWS_SECRET_ACCESS_KEY", "s"},
                                                 {"AWS_REGION", "env-region"}})));
  EXPECT_EQ(fromURL.Region, "url-region") << "the URL's region wins";

  const struct {
    std::map<std::string, std::string> env;
    const char* says;
  } bad[] = {
      {{{"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_REGION", "r"}}, "AWS_ACCESS_KEY_ID"},
      {{{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_REGION", "r"}}, "AWS_SECRET_ACCESS_KEY"},
      {{{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "region"},
  };
  for (const auto& b : bad) {
    S3Config none;
    auto st = S3SettingsFromEnv(none, lookup(b.env));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(b.says), std::string::npos) << st.error().Message();
  }
}

// A bucket of its own on the test program's Swift.
class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto url = testsupport::NewTestBucket(&why);
    ASSERT_TRUE(url) << url.error().Message();
    if (!*url) GTEST_SKIP() << why;
    auto parsed = ParseBlobsURL(**url);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(S3SettingsFromEnv(*parsed, [](const char* n) { return std::getenv(n); }));
    config_ = *parsed;
    client_ = std::make_unique<S3Client>(config_);
  }
  std::string file(const std::string& content) {
    const std::string path = (fs::path(tmp_.path()) / std::to_string(files_++)).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::TempDir tmp_{"kiv-s3"};
  int files_ = 0;
  S3Config config_;
  std::unique_ptr<S3Client> client_;
};

TEST_F(S3StoreTest, RefusesAnUploadWhoseBytesDoNotMatchItsHash) {
  const std::string good = "the bytes that were hashed";
  const std::string sent = "the bytes that arrived!!!!";  // same length, other bytes
  auto st = client_->Put("blobs/" + SHA256Hex(good), file(sent), SHA256Hex(good));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("BadDigest"), std::string::npos) << st.error().Message();
  auto keys = client_->List("");
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_TRUE(keys->empty()) << "nothing stored";
}

TEST_F(S3StoreTest, ReadsStreamFromAnyOffsetAndMissingObjectsDoNotExist) {
  std::mt19937 rng(7);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const std::string key = "blobs/" + SHA256Hex(content);
  ASSERT_TRUE(client_->Put(key, file(content), SHA256Hex(content)));
  auto size = client_->Head(key);
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, static_cast<int64_t>(content.size()));

  auto reader = client_->Open(key);
  ASSERT_TRUE(reader) << reader.error().Message();
  // Whole, in odd-sized pieces.
  std::string got;
  std::vector<char> buf(100'003);
  for (;;) {
    auto n = (*reader)->ReadAt(static_cast<int64_t>(got.size()), buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == content) << "read " << got.size() << " of " << content.size() << " bytes";
  // Seeks back, forward and to the last byte; past the end is the end.
  for (int64_t at : {int64_t{5}, int64_t{2'000'000}, int64_t{1}, int64_t(content.size() - 1),
                     int64_t{1'048'576}}) {
    SCOPED_TRACE(at);
    auto n = (*reader)->ReadAt(at, buf.data(), 1000);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    EXPECT_EQ(std::string(buf.data(), *n), content.substr(static_cast<size_t>(at), *n));
  }
  auto end = (*reader)->ReadAt(static_cast<int64_t>(content.size()), buf.data(), 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  auto missing = client_->Open("blobs/" + std::string(64, '0'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("NoSuchKey"), std::string::npos);
  auto head = client_->Head("blobs/" + std::string(64, '0'));
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
  EXPECT_TRUE(client_->Delete("blobs/" + std::string(64, '0'))) << "removing nothing succeeds";
}

// Listings go on page after page; the blob store keeps only its own keys.
TEST_F(S3StoreTest, ListsEveryPageAndRemoves) {
  config_.ListPageSize = 2;
  S3BlobStore blobs(tmp_.path(), config_);
  ASSERT_TRUE(blobs.Init());
  std::set<std::string> stored;
  for (const char* text : {"a", "b", "c", "d", "e"}) {
    auto w = blobs.Create();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(text, 1));
    auto sha = (*w)->Finish();
    ASSERT_TRUE(sha);
    ASSERT_TRUE(blobs.Place(**w, *sha));
    EXPECT_TRUE((*w)->Placed());
    stored.insert(*sha);
  }
  ASSERT_TRUE(client_->Put("other/key", file("x"), SHA256Hex("x")));
  auto listed = blobs.List();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), stored);

  // The same content again is found, not sent again.
  auto again = blobs.Create();
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Write("a", 1));
  auto sha = (*again)->Finish();
  ASSERT_TRUE(sha);
  ASSERT_TRUE(blobs.Place(**again, *sha));
  EXPECT_FALSE((*again)->Placed());
  EXPECT_TRUE(blobs.Holds(*sha, 1));
  EXPECT_FALSE(blobs.Holds(*sha, 2));

  ASSERT_TRUE(blobs.Remove(*sha));
  EXPECT_FALSE(blobs.Holds(*sha, 1));
  auto after = blobs.List();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), stored.size() - 1);
}

TEST_F(S3StoreTest, WrongCredentialsFailWithTheStoresReason) {
  S3Config wrong = config_;
  wrong.SecretKey = "not-the-secret-key";
  S3Client client(wrong);
  auto keys = client.List("");
  ASSERT_FALSE(keys);
  const std::string msg = keys.error().Message();
  EXPECT_NE(msg.find("403"), std::string::npos) << msg;
  EXPECT_NE(msg.find("SignatureDoesNotMatch"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(wrong.SecretKey), std::string::npos) << "the secret is never shown";
}

}  // namespace
}  // namespace kiv::server
