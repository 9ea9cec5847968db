/*
 * Builds and runs a one-replica Swift cluster for tests. It picks four loopback ports, writes a
 * Python runner and a config for each server into a temporary root, builds the account, container
 * and object rings with that runner, spawns the four servers under setpriv, and then polls with
 * S3-signed PUTs through the proxy until a bucket and an object can be written. Start repeats the
 * port pick and launch up to three times, stopping the round's children between tries. The
 * destructor stops the proxy, object, container and account servers in that order and deletes the
 * root. SharedSwift hands out the one instance, and NewTestBucket gives each caller a fresh bucket
 * on it.
 */
#include "support/swift.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/fs.h"
#include "support/shared_once.h"
#include "support/spawn.h"

namespace kiv::testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every child, including the ring build, runs this interpreter; Installed checks that it is
// executable before anything is spawned.
constexpr const char* kPython = "/usr/bin/python3";

// Runs a Swift server from this test's own swift.conf: Swift reads /etc/swift/swift.conf
// unless the module's path is changed before the rest of Swift is imported. Also builds the
// rings, with the same library swift-ring-builder uses, in one interpreter start.
constexpr const char* kRunner = R"py(import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
import swift.common.utils as utils
utils.SWIFT_CONF_FILE = sys.argv[1]
mode = sys.argv[2]
if mode == 'rings':
    from swift.common.ring import RingBuilder
    for device in sys.argv[3:]:
        name, port = device.split('=')
        b = RingBuilder(2, 1, 0)
        b.add_dev({'id': 0, 'region': 1, 'zone': 1, 'ip': '127.0.0.1', 'port': int(port),
                   'device': 'd1', 'weight': 100, 'meta': ''})
        b.rebalance()
        b.get_ring().save(os.path.join(os.path.dirname(sys.argv[1]), name + '.ring.gz'))
    sys.exit(0)
from swift.common.wsgi import run_wsgi
kw = {}
if mode == 'object-server':
    from swift.obj import server
    kw['global_conf_callback'] = server.global_conf_callback
sys.exit(run_wsgi(sys.argv[3], mode, verbose=True, **kw))
)py";

// tempauth keeps its tokens in memcached; one proxy process can keep them in memory instead.
constexpr const char* kMemoryCache = R"py(import time


class MemoryCache(object):
    def __init__(self):
        self.data = {}

    def get(self, key, raise_on_error=False, **kw):
        v = self.data.get(key)
        if v is None or (v[1] and v[1] < time.time()):
            return None
        return v[0]

    def set(self, key, value, serialize=True, time=0, min_compress_len=0, raise_on_error=False,
            **kw):
        import time as clock
        self.data[key] = (value, clock.time() + time if time else 0)

    def incr(self, key, delta=1, time=0, **kw):
        v = int(self.get(key) or 0) + delta
        self.set(key, v, time=time)
        return v

    def decr(self, key, delta=1, time=0, **kw):
        return self.incr(key, -delta, time)

    def delete(self, key, **kw):
        self.data.pop(key, None)

    def get_multi(self, keys, server_key, **kw):
        return [self.get(k) for k in keys]

    def set_multi(self, mapping, server_key, serialize=True, time=0, min_compress_len=0, **kw):
        for k, v in mapping.items():
            self.set(k, v, time=time)


def filter_factory(global_conf, **local_conf):
    cache = MemoryCache()

    def wrap(app):
        def handle(env, start_response):
            env['swift.cache'] = cache
            return app(env, start_response)
        return handle
    return wrap
)py";

// Object data goes in files with extended attributes: a directory under the first of these
// places whose file system keeps user attributes.
Result<std::string> makeRoot() {
  // Tried in order: the system's temporary directory first, then /var/tmp.
  std::vector<fs::path> bases = {fs::temp_directory_path(), "/var/tmp"};
  for (const fs::path& base : bases) {
    std::string tmpl = (base / "kiv-swift-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place, so afterwards tmpl holds the created path; a
    // base where no directory can be made is skipped.
    if (mkdtemp(tmpl.data()) == nullptr) continue;
    const char value = '1';
    // A one-byte user.* attribute on the directory itself is the probe. On success that directory
    // becomes the server's root, which the destructor removes.
    if (setxattr(tmpl.c_str(), "user.kiv-probe", &value, 1, 0) == 0) return tmpl;
    std::error_code ec;
    // The probe directory is discarded, with errors ignored, before the next base is tried.
    fs::remove_all(tmpl, ec);
  }
  return Fail("no temporary directory keeps extended attributes, which Swift needs");
}

// Returns n hex digits, one std::random_device draw per digit; writeConfig uses these for the hash
// prefix and suffix in swift.conf.
std::string randomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[rd() % 16];
  return out;
}

// curl write callback that drops the response body; returning size * n tells curl every byte was
// taken, since a smaller count aborts the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// A signed PUT of a small body; returns the HTTP status, or 0 when the connection failed.
long signedPut(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  // The bodies sent here are "" and "probe", with their SHA-256.
  const std::string sha = body.empty()
                              ? "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                              : "ba9c736f19e7f60b7f6764adb0b7908c0a2b394e09b6c09863528c7f2bc86095";
  // curl signs this header along with the request, and its value must be the hash of the exact
  // body, so callers may pass only the two bodies above.
  curl_slist* headers = curl_slist_append(nullptr, ("x-amz-content-sha256: " + sha).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // SigV4 parameters for curl: provider aws, prefix amz, region us-east-1 (the same as kRegion and
  // the s3api location in proxy.conf) and service s3.
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(c, CURLOPT_USERNAME, SwiftServer::kAccessKey);
  curl_easy_setopt(c, CURLOPT_PASSWORD, SwiftServer::kSecretKey);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // CUSTOMREQUEST turns the POSTFIELDS request into a PUT that still sends the body; with
  // POSTFIELDSIZE set, an empty body goes out as Content-Length 0.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for its timeout, which matters in a multithreaded test
  // program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  // status stays 0 on any transport error, such as a refused connection while the proxy is still
  // starting; waitForWrites treats that like any other non-200 answer and tries again.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

}  // namespace

// Checks that the interpreter and the Debian package directories for s3api and for each of the
// four servers all exist.
bool SwiftServer::Installed() {
  return access(kPython, X_OK) == 0 &&
         fs::exists("/usr/lib/python3/dist-packages/swift/common/middleware/s3api") &&
         fs::exists("/usr/lib/python3/dist-packages/swift/obj/server.py") &&
         fs::exists("/usr/lib/python3/dist-packages/swift/account/server.py") &&
         fs::exists("/usr/lib/python3/dist-packages/swift/container/server.py") &&
         fs::exists("/usr/lib/python3/dist-packages/swift/proxy/server.py");
}

Result<std::unique_ptr<SwiftServer>> SwiftServer::Start() {
  if (!Installed()) return Fail("the Swift servers are not installed");
  // Global curl setup must come before signedPut's first easy handle; StartOnce calls Start at
  // most once per program.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto root = makeRoot();
  if (!root) return Fail(root.error());
  // From here on, any failing return destroys s, which stops the children started so far and
  // removes the root.
  std::unique_ptr<SwiftServer> s(new SwiftServer(*root));
  std::error_code ec;
  // This is the only device directory: the configs set devices to root/srv, and every ring names
  // device d1.
  fs::create_directories(s->root_ + "/srv/d1", ec);
  if (ec) return Fail(Error::FromErrno("create " + s->root_ + "/srv/d1", ec.value()));
  // A port taken by someone else between the pick and the start fails the wait: pick again.
  Status st;
  // st keeps the error of the latest round, and Start reports it after the third round fails.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->accountPort_ = FreeLoopbackPort();
    s->containerPort_ = FreeLoopbackPort();
    s->objectPort_ = FreeLoopbackPort();
    s->proxyPort_ = FreeLoopbackPort();
    // Rewritten each round for the new ports; swift.conf is written only once, so its hash values
    // stay the same across rounds.
    if (st = s->writeConfig(); !st) return Fail(st.error());
    const std::string log = s->root_ + "/rings.log";
    auto rings = SpawnLogged({kPython, s->root_ + "/run.py", s->root_ + "/swift.conf", "rings",
                              "account=" + std::to_string(s->accountPort_),
                              "container=" + std::to_string(s->containerPort_),
                              "object=" + std::to_string(s->objectPort_)},
                             log);
    if (!rings) return Fail(rings.error());
    int status = 0;
    // The ring build runs to completion before any server starts, because the servers read the
    // ring files it writes into the root.
    waitpid(*rings, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Fail("building the Swift rings failed: " + ReadFile(log).value_or(""));
    }
    // Reset so that st is true when the loop begins; the first launch that fails ends the loop
    // with its error left in st.
    st = {};
    for (const char* name : {"account", "container", "object", "proxy"}) {
      if (st = s->launch(name); !st) break;
    }
    // The probe runs only after all four launches succeed; a failed launch goes straight to
    // cleanup.
    if (st) st = s->waitForWrites();
    if (st) return s;
    // Stops this round's children in reverse launch order; stop ignores slots still at -1, such as
    // servers never launched or already reaped by waitForWrites.
    for (pid_t* p : {&s->proxy_, &s->object_, &s->container_, &s->account_}) s->stop(*p);
  }
  return Fail(st.error());
}

Status SwiftServer::writeConfig() {
  // The servers are configured to run as the effective user; with no passwd entry for that user,
  // the name falls back to root.
  struct passwd* pw = getpwuid(geteuid());
  const std::string user = pw ? pw->pw_name : "root";
  const std::string suffix = randomHex(16);
  std::vector<std::pair<std::string, std::string>> files = {
      {"run.py", kRunner},
      {"kivcache.py", kMemoryCache},
      {"swift.conf", "[swift-hash]\nswift_hash_path_suffix = " + suffix +
                         "\nswift_hash_path_prefix = " + randomHex(16) +
                         "\n\n[storage-policy:0]\nname = Policy-0\ndefault = yes\n"},
  };
  // Durability of the test store is not under test: no fsyncs. Logs go nowhere (no syslog).
  auto common = [&](int port) {
    // workers = 0 keeps each server in one process, which is the pid that launch records and that
    // stop signals.
    return "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = " + std::to_string(port) +
           "\nworkers = 0\nuser = " + user + "\nswift_dir = " + root_ + "\ndevices = " + root_ +
           "/srv\nmount_check = false\nlog_address = " + root_ +
           "/no-syslog\nlog_udp_host =\nlog_level = WARNING\n";
  };
  files.emplace_back("account.conf", common(accountPort_) +
                                         "\n[pipeline:main]\npipeline = account-server\n\n"
                                         "[app:account-server]\nuse = egg:swift#account\n");
  files.emplace_back("container.conf", common(containerPort_) +
                                           "\n[pipeline:main]\npipeline = container-server\n\n"
                                           "[app:container-server]\nuse = egg:swift#container\n");
  files.emplace_back("object.conf", common(objectPort_) +
                                        "\n[pipeline:main]\npipeline = object-server\n\n"
                                        "[app:object-server]\nuse = egg:swift#object\n");
  // s3api sits before tempauth in the pipeline, and tempauth's user test:tester with key testing
  // matches kAccessKey and kSecretKey. The cache filter loads kivcache.py from the root, which
  // run.py puts on sys.path as the directory of swift.conf.
  files.emplace_back(
      "proxy.conf",
      common(proxyPort_) +
          "\n[pipeline:main]\npipeline = catch_errors gatekeeper proxy-logging cache "
          "listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server\n\n"
          "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n\n"
          "[filter:catch_errors]\nuse = egg:swift#catch_errors\n\n"
          "[filter:gatekeeper]\nuse = egg:swift#gatekeeper\n\n"
          "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n\n"
          "[filter:listing_formats]\nuse = egg:swift#listing_formats\n\n"
          "[filter:copy]\nuse = egg:swift#copy\n\n"
          "[filter:slo]\nuse = egg:swift#slo\n\n"
          "[filter:dlo]\nuse = egg:swift#dlo\n\n"
          "[filter:cache]\npaste.filter_factory = kivcache:filter_factory\n\n"
          "[filter:s3api]\nuse = egg:swift#s3api\nlocation = us-east-1\n\n"
          "[filter:tempauth]\nuse = egg:swift#tempauth\nuser_test_tester = testing .admin\n");
  for (const auto& [name, text] : files) {
    if (name == "swift.conf" && fs::exists(root_ + "/swift.conf")) continue;  // keep the hash
    const std::string path = root_ + "/" + name;
    // O_TRUNC stops a shorter file in a later round from keeping a tail of the earlier text.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Error::FromErrno("create " + path, errno));
    auto st = WriteAll(fd, text, path);
    close(fd);
    // The descriptor is closed before the write status is checked, so a failed write returns
    // without leaving it open.
    if (!st) return st;
  }
  return {};
}

Status SwiftServer::launch(const std::string& name) {
  // Any name other than account, container or object goes into the proxy slot.
  pid_t* slot = name == "account"     ? &account_
                : name == "container" ? &container_
                : name == "object"    ? &object_
                                      : &proxy_;
  // setpriv --pdeathsig KILL has the kernel kill the server if the test process dies. run.py then
  // gets swift.conf, the mode "<name>-server" and that server's own config file, and the output
  // goes to <name>.log.
  auto pid =
      SpawnLogged({"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", kPython, root_ + "/run.py",
                   root_ + "/swift.conf", name + "-server", root_ + "/" + name + ".conf"},
                  root_ + "/" + name + ".log");
  if (!pid) return Fail(pid.error());
  *slot = *pid;
  return {};
}

// Waits until a write goes through every server: a bucket and an object in it.
Status SwiftServer::waitForWrites() {
  // A bucket PUT followed by an object PUT into it can only succeed once the proxy, tempauth and
  // the account, container and object servers all answer.
  const std::string probe = Endpoint() + "/kiv-probe";
  auto deadline = Clock::now() + std::chrono::seconds(60);
  long status = 0;
  while (Clock::now() < deadline) {
    status = signedPut(probe, "");
    // 409: the bucket is there from an earlier round, when the object server was not up yet.
    if (status == 200 || status == 409) status = signedPut(probe + "/probe", "probe");
    if (status == 200) return {};
    // Each round also checks whether any child has exited; with WNOHANG, waitpid returns the pid
    // only for a child that has exited, and it reaps that child.
    for (pid_t p : {account_, container_, object_, proxy_}) {
      int ws = 0;
      if (waitpid(p, &ws, WNOHANG) == p) {
        std::string logs;
        for (const char* n : {"account", "container", "object", "proxy"}) {
          logs +=
              std::string("\n--- ") + n + ":\n" + ReadFile(root_ + "/" + n + ".log").value_or("");
        }
        // The reaped pid is cleared from its slot, so Start's cleanup does not signal or wait on
        // it again.
        if (p == account_) account_ = -1;
        if (p == container_) container_ = -1;
        if (p == object_) object_ = -1;
        if (p == proxy_) proxy_ = -1;
        return Fail("a Swift server exited at start:" + logs);
      }
    }
    // With 100 ms between rounds, the 60 s deadline allows at most about 600 rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail("Swift accepted no write within 60 s (last status " + std::to_string(status) +
              "): " + ReadFile(root_ + "/proxy.log").value_or(""));
}

// Sends SIGTERM, then polls every 20 ms for up to 10 s before sending SIGKILL and waiting without
// WNOHANG; a failing waitpid also ends the wait. The slot is -1 afterwards in every case.
void SwiftServer::stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) break;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
}

SwiftServer::~SwiftServer() {
  // Stops the servers in reverse launch order, then removes the root with errors ignored.
  for (pid_t* p : {&proxy_, &object_, &container_, &account_}) stop(*p);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string SwiftServer::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

std::string SwiftServer::BlobsURL(const std::string& bucket) const {
  return "s3://" + bucket + "?endpoint=" + Endpoint() + "&region=" + kRegion;
}

Result<std::string> SwiftServer::CreateBucket() {
  // The counter keeps names distinct within one program and the pid keeps them distinct across
  // concurrent ones, for example kiv-test-4242-1 and then kiv-test-4242-2.
  const std::string name =
      "kiv-test-" + std::to_string(getpid()) + "-" + std::to_string(++buckets_);
  long status = signedPut(Endpoint() + "/" + name, "");
  // Any status other than 200 is an error, including 0 for a failed connection and 409 for an
  // existing bucket.
  if (status != 200) return Fail("creating bucket " + name + ": HTTP " + std::to_string(status));
  return name;
}

Result<SwiftServer*> SharedSwift(std::string* why) {
  // A missing install is not an error: the result is nullptr and why says so, and StartOnce is
  // never reached, so no failure is cached.
  if (!SwiftServer::Installed()) {
    *why = "Swift is not installed (python3-swift with its servers); scripts/setup.sh installs it";
    return nullptr;
  }
  return StartOnce<SwiftServer>();
}

Result<std::optional<std::string>> NewTestBucket(std::string* why) {
  auto swift = SharedSwift(why);
  if (!swift) return Fail(swift.error());
  // A null server means the caller should skip: returns nullopt with why already set.
  if (*swift == nullptr) return std::nullopt;
  auto bucket = (*swift)->CreateBucket();
  if (!bucket) return Fail(bucket.error());
  // Placed in the environment so the servers and stores the test starts later inherit these
  // credentials; any session token is removed so that only these two apply.
  setenv("AWS_ACCESS_KEY_ID", SwiftServer::kAccessKey, 1);
  setenv("AWS_SECRET_ACCESS_KEY", SwiftServer::kSecretKey, 1);
  unsetenv("AWS_SESSION_TOKEN");
  return (*swift)->BlobsURL(*bucket);
}

}  // namespace kiv::testsupport
