// A kiv-server open to the internet: rate limits, private data files, and a full disk.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/api_test_helpers.h"
#include "support/files.h"
#include "support/postgres.h"

namespace kiv::server::testing {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0xFFFF;  // absent: matches no mode
  return st.st_mode & 07777;
}

// One request of a rate-limit scenario, from the client address `from` (sent as
// X-Forwarded-For through the trusted proxy 127.0.0.1; empty: no header).
struct Step {
  enum Kind { kMagicLink, kVerify, kMe } kind;
  std::string from;
  std::string arg;  // the e-mail address, or the token ("good" for a valid session)
  int status;
};

TEST(ServerHardeningTest, RateLimitsAnswer429WithRetryAfter) {
  using enum Step::Kind;
  const std::string bad = std::string(64, 'f');
  struct Case {
    std::string name;
    std::string proxy;  // given to --trusted-proxy, "" for none
    std::vector<Step> steps;
  } cases[] = {
      {"per e-mail, normalised, whatever the address",
       "127.0.0.1",
       {{kMagicLink, "10.0.0.1", "Ann@Example.org", 200},
        {kMagicLink, "10.0.0.2", "ann@example.org", 200},
        {kMagicLink, "10.0.0.3", "ANN@example.ORG", 429},
        {kMagicLink, "10.0.0.3", "bob@example.org", 200}}},
      {"per address",
       "127.0.0.1",
       {{kMagicLink, "10.0.0.1", "a1@example.org", 200},
        {kMagicLink, "10.0.0.1", "a2@example.org", 200},
        {kMagicLink, "10.0.0.1", "a3@example.org", 200},
        {kMagicLink, "10.0.0.1", "a4@example.org", 429},
        {kMagicLink, "10.0.0.2", "a4@example.org", 200}}},
      // The proxy named as a dual-stack socket would see it.
      {"an IPv6 client counts by its /64",
       "::ffff:127.0.0.1",
       {{kMagicLink, "2001:db8::1", "b1@example.org", 200},
        {kMagicLink, "2001:db8::2", "b2@example.org", 200},
        {kMagicLink, "2001:db8::3", "b3@example.org", 200},
        {kMagicLink, "2001:db8::4", "b4@example.org", 429},
        {kMagicLink, "2001:db8:0:1::1", "b4@example.org", 200}}},
      {"what the client puts left of the proxy's entry is not believed",
       "127.0.0.1",
       {{kMagicLink, "1.1.1.1, 10.0.0.9", "c1@example.org", 200},
        {kMagicLink, "1.1.1.2, 10.0.0.9", "c2@example.org", 200},
        {kMagicLink, "1.1.1.3, 10.0.0.9", "c3@example.org", 200},
        {kMagicLink, "1.1.1.4, 10.0.0.9", "c4@example.org", 429}}},
      // All from 127.0.0.1, where the set-up sign-in already took one.
      {"without --trusted-proxy the header is ignored",
       "",
       {{kMagicLink, "10.0.0.1", "d1@example.org", 200},
        {kMagicLink, "10.0.0.2", "d2@example.org", 200},
        {kMagicLink, "10.0.0.3", "d3@example.org", 429}}},
      {"failed bearer and magic tokens, then even a good token waits",
       "127.0.0.1",
       {{kMe, "10.0.0.1", bad, 401},
        {kVerify, "10.0.0.1", bad, 401},
        {kMe, "10.0.0.1", bad, 429},
        {kMe, "10.0.0.1", "good", 429},
        {kVerify, "10.0.0.1", bad, 429},
        {kMe, "10.0.0.2", "good", 200},
        {kMe, "10.0.0.2", bad, 401}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"--magic-link-limit-email",   "2",
                                     "--magic-link-limit-address", "3",
                                     "--failed-token-limit",       "2"};
    if (!tc.proxy.empty()) args.insert(args.end(), {"--trusted-proxy", tc.proxy});
    auto h = StartServer({.ExtraArgs = args});
    ASSERT_TRUE(h);
    // Signed in before the scenario, through another (unlimited) address.
    httplib::Client setup(h->BaseURL());
    if (!tc.proxy.empty()) setup.set_default_headers({{"X-Forwarded-For", "192.0.2.1"}});
    auto link =
        setup.Post("/api/auth/magic-link", R"({"email":"good@example.org"})", "application/json");
    ASSERT_TRUE(link && link->status == 200);
    auto session =
        setup.Get("/api/auth/verify?token=" + BodyJSON(link)["token"].get<std::string>());
    ASSERT_TRUE(session && session->status == 200);
    const std::string good = BodyJSON(session)["token"];

    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& s = tc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      httplib::Client c(h->BaseURL());
      httplib::Headers headers;
      if (!s.from.empty()) headers.emplace("X-Forwarded-For", s.from);
      auto res = [&] {
        if (s.kind == kMagicLink) {
          OrderedJson body;
          body["email"] = s.arg;
          return c.Post("/api/auth/magic-link", headers, DumpJSON(body), "application/json");
        }
        if (s.kind == kVerify) return c.Get("/api/auth/verify?token=" + s.arg, headers);
        headers.emplace("Authorization", "Bearer " + (s.arg == "good" ? good : s.arg));
        return c.Get("/api/auth/me", headers);
      }();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, s.status) << res->body;
      if (s.status != 429) continue;
      int retryAfter = std::atoi(res->get_header_value("Retry-After").c_str());
      int window = s.kind == kMagicLink ? 900 : 60;
      EXPECT_GE(retryAfter, 1);
      EXPECT_LE(retryAfter, window);
      EXPECT_NE(ErrorText(res).find("too many requests"), std::string::npos) << res->body;
    }
  }
  // A proxy is named by its address; a name would never match a peer.
  auto named = ServerHarness::Start({.ExtraArgs = {"--trusted-proxy", "proxy.example"}});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().Message().find("not an IP address"), std::string::npos)
      << named.error().Message();
}

// Each sign-in from 127.0.0.1 would count against one address; the defaults must leave a busy
// test run (and a busy office behind one NAT address) room.
TEST(ServerHardeningTest, DefaultsLetASignInPerUserThroughFromOneAddress) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  for (int i = 0; i < 25; ++i) {
    auto token = h->SignIn("user" + std::to_string(i) + "@example.org");
    ASSERT_TRUE(token) << i << ": " << token.error().Message();
  }
}

TEST(ServerHardeningTest, DataFilesArePrivate) {
  kiv::testsupport::TempDir root("kiv-perm");
  // Created by the server, parents included.
  const std::string data = root.path() + "/srv/data";
  {
    auto h = StartServer({.DevLogin = false, .DataDir = data});
    ASSERT_TRUE(h);
    auto c = SignedIn(*h, "perm@example.org");
    std::string repo = NewRepoID(*c, "perm");
    auto pushed = Push(*c, repo, "a.txt", "secret");
    ASSERT_TRUE(pushed && pushed->status == 200);
    EXPECT_EQ(modeOf(data), 0700u);
    for (const char* name : {"kiv.db", "kiv.db-wal", "kiv.db-shm", "outbox.log"}) {
      EXPECT_EQ(modeOf(data + "/" + name), 0600u) << name;
    }
    const std::string sha = SHA256Hex("secret");
    EXPECT_EQ(modeOf(data + "/blobs/" + sha.substr(0, 2) + "/" + sha), 0600u);
    EXPECT_EQ(h->Output().find("took group and other access"), std::string::npos);
    ASSERT_TRUE(h->Stop());
  }
  // As an older version left it: open to everyone on the machine.
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  for (const char* name : {"kiv.db", "outbox.log"}) {
    ASSERT_EQ(chmod((data + "/" + name).c_str(), 0644), 0);
  }
  auto h = StartServer({.DataDir = data});
  ASSERT_TRUE(h);
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/kiv.db"), 0600u);
  EXPECT_EQ(modeOf(data + "/outbox.log"), 0600u);
  std::string out = h->Output();
  size_t logged = out.find("took group and other access away from " + data + " (was 0755)");
  EXPECT_NE(logged, std::string::npos) << out;
  EXPECT_NE(out.find(data + "/kiv.db (was 0644)"), std::string::npos) << out;
  ASSERT_TRUE(h->Restart());
  EXPECT_EQ(h->Output().find("took group"), std::string::npos) << "logged once, when fixed";
}

// A small file system of its own (tmpfs) that a test can fill up; unmounted when done.
class SmallDisk {
 public:
  // Empty when mounting is not allowed here (not root, or in a container that forbids it).
  static std::unique_ptr<SmallDisk> Mount(const std::string& dir, const char* size) {
    std::filesystem::create_directories(dir);
    std::string opts = std::string("size=") + size + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return nullptr;
    return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
  }
  ~SmallDisk() {
    Free();
    umount2(dir_.c_str(), MNT_DETACH);
  }
  // Takes every free byte.
  void Fill() {
    int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string chunk(4096, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  void Free() { unlink((dir_ + "/filler").c_str()); }

 private:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Runs one SQL command as the PostgreSQL superuser; "" on success, else the error.
std::string pgExec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

enum class Backend { kSQLite, kPostgres };

class ServerFullStorageTest : public ::testing::TestWithParam<Backend> {};

// Blobs and the database on a small disk: a full disk answers 507, lists nothing half-stored,
// and once there is room again the server carries on.
TEST_P(ServerFullStorageTest, FullDiskAnswers507) {
  kiv::testsupport::TempDir root("kiv-full");
  // PostgreSQL runs as its own user, which must reach its tablespace on the small disk.
  ASSERT_EQ(chmod(root.path().c_str(), 0711), 0);
  const std::string mnt = root.path() + "/disk";
  auto disk = SmallDisk::Mount(mnt, "3m");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);

  ServerOptions opts{.DataDir = mnt + "/data"};
  if (GetParam() == Backend::kPostgres) {
    std::string why;
    auto url = testsupport::NewTestDatabase(&why);
    ASSERT_TRUE(url) << url.error().Message();
    if (!*url) GTEST_SKIP() << why;
    // The database's tables go on the small disk too.
    const std::string space = mnt + "/pg";
    ASSERT_EQ(mkdir(space.c_str(), 0700), 0);
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("postgres");
      ASSERT_TRUE(pw);
      ASSERT_EQ(chown(space.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    const std::string name =
        "small_" + std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
    ASSERT_EQ(pgExec(**url, "CREATE TABLESPACE " + name + " LOCATION '" + space + "'"), "");
    std::string db = (*url)->substr((*url)->rfind('/') + 1);
    ASSERT_EQ(pgExec(**url, "ALTER DATABASE " + db + " SET default_tablespace = " + name), "");
    opts.DatabaseURL = **url;
  }
  auto h = StartServer(opts);
  ASSERT_TRUE(h);
  auto c = SignedIn(*h, "full@example.org");
  const std::string repo = NewRepoID(*c, "full");
  ASSERT_FALSE(repo.empty());
  auto before = Push(*c, repo, "before.txt", "fits");
  ASSERT_TRUE(before && before->status == 200);

  auto listed = [&](const std::string& path) {
    for (const Json& f : Manifest(*c, repo)) {
      if (f.value("path", "") == path) return true;
    }
    return false;
  };
  auto expectFull = [&](const httplib::Result& res) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 507) << res->body;
    EXPECT_EQ(ErrorText(res), "server storage is full");
  };

  // A content larger than the disk.
  auto big = Push(*c, repo, "big.bin", std::string(4 << 20, 'b'));
  expectFull(big);
  EXPECT_FALSE(listed("big.bin"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(mnt + "/data/blobs")) {
    EXPECT_FALSE(e.is_regular_file() && e.path().filename().string().front() != '.' &&
                 e.path().parent_path().filename().string().starts_with("tmp"))
        << "left behind: " << e.path();
  }

  // The database itself cannot grow: small files (their contents fit in no time) until a row
  // no longer does.
  disk->Fill();
  const std::string longName(180, 'n');
  int failedAt = -1;
  for (int i = 0; i < 5000 && failedAt < 0; ++i) {
    auto res = Push(*c, repo, "many/" + longName + std::to_string(i), "");
    ASSERT_TRUE(res);
    if (res->status != 200) {
      failedAt = i;
      expectFull(res);
    }
  }
  ASSERT_GE(failedAt, 0) << "the database never filled the disk";
  EXPECT_FALSE(listed("many/" + longName + std::to_string(failedAt)));

  disk->Free();
  auto after = Push(*c, repo, "after.txt", "room again");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_TRUE(listed("before.txt"));
  EXPECT_TRUE(listed("after.txt"));
  ASSERT_TRUE(h->Stop());
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerFullStorageTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         [](const auto& info) {
                           return info.param == Backend::kSQLite ? "SQLite" : "Postgres";
                         });

}  // namespace
}  // namespace kiv::server::testing
