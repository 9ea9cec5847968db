/*
 * Helpers and the E2ETest fixture for the end-to-end tests: turning kiv's NDJSON output into
 * events, reading a folder's files, and a loopback listener that accepts and never replies. SetUp
 * starts one kiv-server harness, or two sharing a database and blob store when KIV_E2E_BACKEND is
 * postgres-s3, and each later Kiv call picks a HOME and server URL for the binary. That pick goes
 * to the second instance only for runs in its home or in folders handed to OnSecondServer. Login
 * signs in every home, and TearDown releases the servers before the temporary directory.
 */
#include "fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

namespace kiv::e2e {

std::vector<Json> Events(const std::string& out) {
  std::vector<Json> events;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = ParseJSON(line);
    // A line that does not parse is a non-fatal failure and is skipped, so the events after it are
    // still returned.
    EXPECT_TRUE(j.has_value()) << "not an event: " << line;
    if (j) events.push_back(*j);
  }
  return events;
}

std::vector<Json> EventsOfType(const std::string& out, const std::string& type) {
  std::vector<Json> events;
  for (auto& e : Events(out)) {
    // value() with a default means an event lacking "type" counts as type "".
    if (e.value("type", "") == type) events.push_back(e);
  }
  return events;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing; the error_code
  // overload keeps a missing path from throwing.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    std::string rel = fs::relative(e.path(), folder).string();
    // The prefix test drops .kiv and everything below it, and the type test drops directories.
    if (rel.starts_with(".kiv") || !e.is_regular_file()) continue;
    m[rel] = ReadFileOrEmpty(e.path());
  }
  return m;
}

SilentServer::SilentServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr is zero-initialised, so sin_port is 0 and the kernel picks a free port; getsockname below
  // reads it back.
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd_, 16);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout lets the loop see stop_ soon after the destructor sets it. Accepted
      // sockets are kept open and never read or written, so a client waits for an answer that
      // never comes.
      if (poll(&p, 1, 50) > 0) clients_.push_back(accept(fd_, nullptr, nullptr));
    }
  });
}

SilentServer::~SilentServer() {
  stop_ = true;
  // Joining first means the accept thread can no longer append to clients_ while the sockets are
  // being closed.
  thread_.join();
  for (int c : clients_) close(c);
  close(fd_);
}

std::string SilentServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void E2ETest::SetUp() {
  tmp_ = std::make_unique<TempDir>();
  home_ = tmp_->path() + "/home";
  std::filesystem::create_directories(home_);
  const char* backend = std::getenv("KIV_E2E_BACKEND");
  const bool twoInstances = backend && std::string_view(backend) == "postgres-s3";
  // An unset or empty variable means one instance; any other non-empty value besides postgres-s3
  // fails the test.
  if (backend && *backend && !twoInstances) FAIL() << "unknown KIV_E2E_BACKEND " << backend;
  if (twoInstances) {
    std::string why;
    auto shared = testsupport::PostgresAndS3(&why);
    ASSERT_TRUE(shared) << shared.error().Message();
    // An error from PostgresAndS3 fails the test, while a null result means the services are
    // unavailable and the test is skipped with the reason.
    if (!*shared) GTEST_SKIP() << why;
    serverOptions_.DatabaseURL = (*shared)->DatabaseURL;
    serverOptions_.BlobsURL = (*shared)->BlobsURL;
  }
  auto s = testsupport::ServerHarness::Start(serverOptions_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  server_ = std::move(*s);
  if (twoInstances) {
    // The second instance gets the same serverOptions_, so on two-instance runs both use one
    // database URL and one blobs URL.
    auto second = testsupport::ServerHarness::Start(serverOptions_);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    second_ = std::move(*second);
    secondHome_ = tmp_->path() + "/home-second";
    std::filesystem::create_directories(secondHome_);
  }
}

void E2ETest::TearDown() {
  // The servers are stopped before the temporary directory that holds the homes is removed.
  second_.reset();
  server_.reset();
  tmp_.reset();
}

bool E2ETest::onSecond(const std::vector<std::string>& args, const std::string& cwd) const {
  auto within = [](const std::string& path, const std::string& folder) {
    // Equality or a following slash is required, so with folder "/t/b" the paths "/t/b" and
    // "/t/b/x" match but "/t/bb" does not.
    return path == folder || path.starts_with(folder + "/");
  };
  // The second home counts only as a working directory; arguments are compared with the registered
  // folders alone.
  if (within(cwd, secondHome_)) return true;
  for (const auto& folder : secondFolders_) {
    if (within(cwd, folder)) return true;
    for (const auto& a : args) {
      if (within(a, folder)) return true;
    }
  }
  return false;
}

RunResult E2ETest::Kiv(const std::vector<std::string>& args, RunOptions opts) {
  const bool second = second_ && onSecond(args, opts.cwd);
  const std::string& home = second ? secondHome_ : home_;
  // emplace leaves keys the caller already set, so a test's own KIV_SERVER, such as an unreachable
  // one, overrides the harness URL.
  opts.env.emplace("HOME", home);
  opts.env.emplace("XDG_CONFIG_HOME", home + "/.config");
  opts.env.emplace("KIV_SERVER", (second ? second_ : server_)->BaseURL());
  if (opts.cwd.empty()) opts.cwd = home;
  return RunKiv(args, opts);
}

void E2ETest::Login(const std::string& email) {
  RunResult r = Kiv({"login", "--email", email});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  if (!second_) return;
  // Running in secondHome_ is what makes onSecond route this login to the second instance and its
  // HOME.
  RunResult second = Kiv({"login", "--email", email}, {.cwd = secondHome_});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
}

void E2ETest::OnSecondServer(const std::string& folder) {
  // On single-instance runs this does nothing, so every run keeps the one HOME and server.
  if (second_) secondFolders_.push_back(folder);
}

std::string E2ETest::Folder(const std::string& name) {
  std::string dir = tmp_->path() + "/" + name;
  // create_directories succeeds on an existing directory, so calling Folder twice with the same
  // name returns the same folder.
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace kiv::e2e
