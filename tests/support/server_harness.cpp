/*
 * Runs a kiv-server child process for tests and drives it through its HTTP API. Start makes a
 * temporary root and calls launch, which builds the command line from ServerOptions and spawns the
 * binary with stdout and stderr going to server.log. launch then reads the log until a "Listening
 * on" line gives the base URL. Stop, Restart and KillAndRestart end the child by signal, and the
 * last two launch again on the same data directory. PostgresAndS3 combines a test database and a
 * test bucket into options for servers that share them.
 */
#include "support/server_harness.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "support/postgres.h"
#include "support/swift.h"

extern char** environ;

namespace kiv::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for the child to end; its exit status, or nullopt when still running.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10 ms, and a zero limit checks exactly once. -1 stands for a waitpid error, such
  // as a child that was already reaped.
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || Clock::now() >= deadline) return r < 0 ? std::optional<int>(-1) : std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The last token the outbox holds for `email`.
Result<std::string> tokenFromOutbox(const std::string& dataDir, const std::string& email) {
  auto text = ReadFile(dataDir + "/outbox.log");
  if (!text) return Fail(text.error());
  size_t to = text->rfind(" to=" + email + " ");
  if (to == std::string::npos) return Fail("no mail to " + email + " in the outbox");
  static constexpr std::string_view kKey = "token=";
  size_t start = text->find(kKey, to);
  if (start == std::string::npos) return Fail("outbox line without a token");
  start += kKey.size();
  return text->substr(start, text->find_first_of(" \n", start) - start);
}

std::string stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-string member gives an empty string, which callers treat as absent.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::unique_ptr<ServerHarness>> ServerHarness::Start(ServerOptions opts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-server-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", errno));
  // The harness owns the root before launch, so its destructor removes the directory if launch
  // fails.
  std::unique_ptr<ServerHarness> h(new ServerHarness(std::move(opts), tmpl));
  if (auto st = h->launch(); !st) return Fail(st.error());
  return h;
}

ServerHarness::ServerHarness(ServerOptions opts, std::string root)
    : opts_(std::move(opts)),
      root_(std::move(root)),
      dataDir_(opts_.DataDir.empty() ? root_ + "/data" : opts_.DataDir),
      logPath_(root_ + "/server.log") {}

ServerHarness::~ServerHarness() {
  (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Result<std::optional<ServerOptions>> PostgresAndS3(std::string* why) {
  auto db = NewTestDatabase(why);
  if (!db) return Fail(db.error());
  // If either service is missing, the result is nullopt, with `why` set by the first check that
  // failed.
  if (!*db) return std::nullopt;
  auto bucket = NewTestBucket(why);
  if (!bucket) return Fail(bucket.error());
  if (!*bucket) return std::nullopt;
  ServerOptions opts;
  opts.DatabaseURL = **db;
  opts.BlobsURL = **bucket;
  return std::optional<ServerOptions>(std::move(opts));
}

std::string ServerHarness::Output() const { return ReadFile(logPath_).value_or(""); }

Status ServerHarness::launch() {
  // Port 0 lets the server pick a port, and the real address is read back from the log.
  std::vector<std::string> args = {KIV_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data",
                                   dataDir_};
  if (opts_.DevLogin) args.push_back("--dev-login");
  if (!opts_.DatabaseURL.empty()) {
    args.push_back("--database");
    args.push_back(opts_.DatabaseURL);
  }
  if (!opts_.BlobsURL.empty()) {
    args.push_back("--blobs");
    args.push_back(opts_.BlobsURL);
  }
  if (opts_.QuotaBytes) {
    args.push_back("--quota-bytes");
    args.push_back(std::to_string(*opts_.QuotaBytes));
  }
  args.insert(args.end(), opts_.ExtraArgs.begin(), opts_.ExtraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Output goes to a file: a pipe nobody drains could block the server.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Descriptor 2 becomes a copy of 1, so both streams go to the one log file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno, so rc goes to FromErrno.
  if (rc != 0) return Fail(Error::FromErrno(std::string("start ") + argv[0], rc));

  static constexpr std::string_view kReady = "Listening on ";
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    std::string out = Output();
    size_t at = out.find(kReady);
    // The address counts only once its newline is in the log, so a line that is only partly
    // written is never taken.
    size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) {
      baseURL_ = out.substr(at + kReady.size(), end - at - kReady.size());
      return {};
    }
    // A zero wait checks once without blocking; any status, including -1, means the child is gone.
    if (waitFor(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      return Fail("kiv-server exited early: " + out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("kiv-server did not report its address: " + Output());
}

Result<std::string> ServerHarness::SignIn(const std::string& email) {
  httplib::Client client(baseURL_);
  client.enable_server_certificate_verification(false);  // tests use self-signed certificates
  OrderedJson req;
  req["email"] = email;
  auto res = client.Post("/api/auth/magic-link", DumpJSON(req), "application/json");
  if (!res || res->status != 200) return Fail("magic link request failed for " + email);
  auto body = ParseJSON(res->body);
  if (!body || !body->is_object()) return Fail("magic link response is not JSON");
  std::string magic = stringMember(*body, "token");
  // An empty token means the response carried none, as without dev login, so it is taken from the
  // outbox instead.
  if (magic.empty()) {
    auto fromOutbox = tokenFromOutbox(dataDir_, email);
    if (!fromOutbox) return fromOutbox;
    magic = *fromOutbox;
  }
  auto verified = client.Get("/api/auth/verify?token=" + magic);
  if (!verified || verified->status != 200) return Fail("verify failed for " + email);
  auto session = ParseJSON(verified->body);
  if (!session || !session->is_object()) return Fail("verify response is not JSON");
  std::string token = stringMember(*session, "token");
  if (token.empty()) return Fail("verify returned no session token");
  return token;
}

Status ServerHarness::Stop() {
  if (pid_ <= 0) return {};
  pid_t pid = pid_;
  // pid_ is cleared before the wait, so a later Stop or the destructor does nothing even when this
  // call fails.
  pid_ = -1;
  kill(pid, SIGTERM);
  auto status = waitFor(pid, std::chrono::seconds(10));
  // If there is no exit within 10 seconds, the child is killed and the call fails even though the
  // process is then gone.
  if (!status) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(5));
    return Fail("kiv-server did not stop on SIGTERM");
  }
  // Death by a signal and a nonzero exit both fail, and the server's log is appended to the
  // message.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Fail("kiv-server ended with status " + std::to_string(*status) + ": " + Output());
  }
  return {};
}

Status ServerHarness::Restart() {
  if (auto st = Stop(); !st) return st;
  return launch();
}

Status ServerHarness::KillAndRestart() {
  if (pid_ > 0) {
    // SIGKILL gives the server no chance to shut down cleanly, as a crash would. The relaunch uses
    // the same dataDir_ and may get a different port.
    kill(pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }
  return launch();
}

}  // namespace kiv::testsupport
