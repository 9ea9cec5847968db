/*
 * Starts a throwaway PostgreSQL server for tests and hands out fresh databases on it. Start finds
 * the newest installed binaries and decides whether to run them as the postgres user. It copies a
 * template cluster, built once, into a new temporary root and tries launch up to three times.
 * launch spawns postgres under setpriv and polls PQping until the server answers or the child
 * dies; stop sends SIGINT, then SIGKILL after 30 seconds. SharedPostgres and NewTestDatabase put
 * one server behind StartOnce, and each CreateDatabase call adds a numbered database to it.
 */
#include "support/postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/shared_once.h"
#include "support/spawn.h"

namespace kiv::testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Spawns the command with its output in `log` and waits for it, retrying waitpid when a signal
// interrupts it. It fails, quoting the log's text, unless the child exited with status 0.
Status run(const std::vector<std::string>& args, const std::string& log) {
  auto pid = SpawnLogged(args, log);
  if (!pid) return Fail(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(args[0] + " failed: " + ReadFile(log).value_or(""));
  }
  return {};
}

// PostgreSQL will not run as root: then everything runs as the `postgres` user.
struct RunAs {
  bool asPostgres = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<RunAs> runAs() {
  RunAs r;
  // When not root, the default RunAs is returned, so command adds no user switch and giveTo
  // changes no owner.
  if (geteuid() != 0) return r;
  struct passwd* pw = getpwnam("postgres");
  if (pw == nullptr)
    return Fail("running as root, and there is no postgres user to run PostgreSQL");
  r.asPostgres = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

// The command line for a PostgreSQL program; it gets SIGINT if the test program dies.
std::vector<std::string> command(const RunAs& as, std::vector<std::string> args) {
  // --pdeathsig makes the kernel send SIGINT to the child when its parent dies; --init-groups also
  // gives the child the postgres user's supplementary groups.
  std::vector<std::string> out = {"/usr/bin/setpriv", "--pdeathsig", "INT"};
  if (as.asPostgres) {
    out.insert(out.end(), {"--reuid=postgres", "--regid=postgres", "--init-groups"});
  }
  out.push_back("--");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Status giveTo(const RunAs& as, const std::string& path) {
  // The owner changes only when running as postgres, so that the postgres user can write in
  // directories this root process created.
  if (as.asPostgres && chown(path.c_str(), as.uid, as.gid) != 0) {
    return Fail(Error::FromErrno("chown " + path, errno));
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", errno));
  return tmpl;
}

// A freshly initialised cluster is the same every time, and initdb takes seconds: it is made
// once per machine and version, then copied for each server.
Result<std::string> templateCluster(const std::string& bin, const RunAs& as) {
  // The version is the name of bin's parent directory, so /usr/lib/postgresql/N/bin gives N and
  // each version gets its own template. The effective uid keeps root and non-root runs apart.
  const std::string version = fs::path(bin).parent_path().filename().string();
  const std::string tmpl = (fs::temp_directory_path() /
                            ("kiv-pg-template-" + version + "-uid" + std::to_string(geteuid())))
                               .string();
  // The template path appears only through the rename after initdb succeeds, so a PG_VERSION file
  // there means a complete cluster.
  if (fs::exists(tmpl + "/data/PG_VERSION")) return tmpl;
  auto building = makeTempDir("kiv-pg-template-building");
  if (!building) return building;
  if (auto st = giveTo(as, *building); !st) return Fail(st.error());
  const std::string log = *building + "/initdb.log";
  // Trust authentication lets every test connect as postgres without a password. --no-sync skips
  // the flush because a lost template is simply rebuilt.
  auto st = run(command(as, {bin + "/initdb", "-D", *building + "/data", "--auth=trust",
                             "--username=postgres", "--encoding=UTF8", "--locale=C.UTF-8",
                             "--no-sync", "--no-instructions"}),
                log);
  std::error_code ec;
  if (!st) {
    fs::remove_all(*building, ec);
    return Fail(st.error());
  }
  // Another test program may have made it meanwhile; either copy will do.
  if (rename(building->c_str(), tmpl.c_str()) != 0) fs::remove_all(*building, ec);
  return tmpl;
}

std::string conninfo(int port, const std::string& db) {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/" + db;
}

}  // namespace

std::string PostgresServer::BinDir() {
  std::vector<std::string> found;
  std::error_code ec;
  // If /usr/lib/postgresql is missing, ec is set, the loop never runs and the result is empty.
  for (auto it = fs::directory_iterator("/usr/lib/postgresql", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string bin = it->path().string() + "/bin";
    if (access((bin + "/initdb").c_str(), X_OK) == 0 &&
        access((bin + "/postgres").c_str(), X_OK) == 0) {
      found.push_back(bin);
    }
  }
  if (found.empty()) return "";
  // The sort is numeric and descending on the version directory, so 15 comes before 9, which plain
  // string order would not give. A name that is not numeric counts as 0.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    auto v = [](const std::string& p) {
      return std::atoi(fs::path(p).parent_path().filename().c_str());
    };
    return v(a) > v(b);
  });
  return found.front();
}

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  std::string bin = BinDir();
  if (bin.empty()) return Fail("the PostgreSQL binaries are not installed");
  auto as = runAs();
  if (!as) return Fail(as.error());
  auto tmpl = templateCluster(bin, *as);
  if (!tmpl) return Fail(tmpl.error());
  auto root = makeTempDir("kiv-pg");
  if (!root) return Fail(root.error());
  // The object exists before the chown and the copy so that its destructor removes root on every
  // failure path below; pid_ is still -1, so stop does nothing there.
  std::unique_ptr<PostgresServer> s(new PostgresServer(bin, *root));
  if (auto st = giveTo(*as, *root); !st) return Fail(st.error());
  // cp -a keeps owners and modes, so a template owned by postgres stays owned by postgres in the
  // copy.
  if (auto st = run({"/bin/cp", "-a", *tmpl + "/data", *root + "/data"}, *root + "/cp.log"); !st) {
    return Fail(st.error());
  }
  // A port taken by someone else between the pick and the start makes postgres exit: pick again.
  Status st;
  for (int attempt = 0; attempt < 3; ++attempt) {
    st = s->launch();
    if (st) return s;
  }
  return Fail(st.error());
}

Status PostgresServer::launch() {
  // runAs is worked out again rather than stored, because it depends only on the effective uid and
  // the passwd entry.
  auto as = runAs();
  if (!as) return Fail(as.error());
  // Each attempt takes a new port, which is what lets a retry in Start succeed after another
  // process took the first one.
  port_ = FreeLoopbackPort();
  const std::string log = root_ + "/postgres.log";
  // Durability of the test cluster itself is not under test: no flushes, to keep tests quick.
  auto pid = SpawnLogged(
      command(*as, {bin_ + "/postgres", "-D", root_ + "/data", "-p", std::to_string(port_), "-h",
                    "127.0.0.1", "-k", root_, "-c", "fsync=off", "-c", "synchronous_commit=off",
                    "-c", "full_page_writes=off", "-c", "max_connections=300"}),
      log);
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) +
                           " user=postgres dbname=postgres connect_timeout=2";
  // Each 50 ms pass first asks whether the server answers, then whether the child has exited. That
  // way a postgres that quits, for example on a taken port, ends the attempt at once with its log.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (PQping(ping.c_str()) == PQPING_OK) return {};
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("postgres exited at start: " + ReadFile(log).value_or(""));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the half-started server is stopped before failing, so the next attempt does not
  // leave a stray process behind.
  stop();
  return Fail("postgres did not accept connections: " + ReadFile(log).value_or(""));
}

void PostgresServer::stop() {
  // pid_ is -1 before launch, after a child exit has been reaped and after an earlier stop, so
  // repeated calls return here.
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);  // fast shutdown: ends open sessions
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // r < 0 means the child was already reaped or cannot be waited for; either way there is
    // nothing left to wait on.
    if (r == pid_ || r < 0) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Result<std::string> PostgresServer::CreateDatabase() {
  // The pid and the counter give names such as kiv_test_4242_1, then kiv_test_4242_2. These names
  // are only digits, letters and underscores, so they go unquoted into CREATE DATABASE.
  const std::string name =
      "kiv_test_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  PGconn* c = PQconnectdb(conninfo(port_, "postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    return Fail("connecting to the test server: " + msg);
  }
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) return Fail("CREATE DATABASE " + name + ": " + msg);
  return conninfo(port_, name);
}

Result<PostgresServer*> SharedPostgres(std::string* why) {
  // A missing installation is reported as nullptr with `why` set before StartOnce is reached, so
  // only an installed server that fails to start becomes an error.
  if (PostgresServer::BinDir().empty()) {
    *why =
        "PostgreSQL is not installed (no initdb and postgres under /usr/lib/postgresql/*/bin); "
        "scripts/setup.sh installs it";
    return nullptr;
  }
  return StartOnce<PostgresServer>();
}

Result<std::optional<std::string>> NewTestDatabase(std::string* why) {
  auto pg = SharedPostgres(why);
  if (!pg) return Fail(pg.error());
  // nullptr becomes nullopt, leaving `why` as SharedPostgres set it.
  if (*pg == nullptr) return std::nullopt;
  auto url = (*pg)->CreateDatabase();
  if (!url) return Fail(url.error());
  return *url;
}

}  // namespace kiv::testsupport
