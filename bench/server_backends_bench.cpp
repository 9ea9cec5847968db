// Push and listing throughput of kiv-server on each store backend, and 8 concurrent clients
// against one and against two instances sharing a database. Starts everything itself: kiv-server
// processes, a private PostgreSQL and (when installed) a private object store, with the test
// fixtures. Prints figures; asserts nothing. Run through bench/server.sh.
//
//   server_backends_bench [--files N] [--size BYTES] [--rounds R]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/crypto.h"
#include "support/files.h"
#include "support/postgres.h"
#include "support/server_harness.h"

namespace {

using kiv::Json;
using kiv::OrderedJson;
using kiv::testsupport::ServerHarness;
using kiv::testsupport::ServerOptions;
using Clock = std::chrono::steady_clock;

// The flags in main set files, size and rounds; listingRows is always 2000.
struct Settings {
  int files = 400;         // pushed per measurement, in all
  size_t size = 16384;     // bytes per file
  int rounds = 3;          // the median of this many runs is reported
  int listingRows = 2000;  // files in the listed repo
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_backends_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or ends the process with `what` and the error's message, so setup steps need no
// error handling of their own.
template <class T>
T value(kiv::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper of the two middle values: four rates give index 2.
  return v[v.size() / 2];
}

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  // Each byte is the low 8 bits of a 64-bit draw, so the same seed gives the same content.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One client: a keep-alive connection to one server, signed in, with a repo of its own.
struct BenchClient {
  std::unique_ptr<httplib::Client> http;
  std::string repo;

  // Keep-alive is asked for so that the timed pushes can reuse one connection, and the token goes
  // with every request.
  BenchClient(ServerHarness& server, const std::string& token, const std::string& repoID)
      : http(std::make_unique<httplib::Client>(server.BaseURL())), repo(repoID) {
    http->set_bearer_token_auth(token);
    http->set_keep_alive(true);
    http->set_tcp_nodelay(true);  // the form goes out in several writes
    http->set_read_timeout(std::chrono::seconds(120));
    http->set_write_timeout(std::chrono::seconds(120));
  }

  void push(const std::string& path, const std::string& content) {
    OrderedJson meta;
    meta["path"] = path;
    // The declared hash and size are computed from the very bytes sent in the file part; the
    // timestamp and visibility are the same for every file.
    meta["sha256"] = kiv::server::SHA256Hex(content);
    meta["size"] = content.size();
    meta["lastModified"] = "2024-05-01T09:30:00.250Z";
    meta["visibility"] = "unlisted";
    httplib::MultipartFormDataItems items = {
        {"metadata", kiv::DumpJSON(meta), "", ""},
        {"file", content, "upload.bin", "application/octet-stream"},
    };
    auto res = http->Post(("/api/sync/" + repo + "/push").c_str(), items);
    if (!res || res->status != 200) {
      die("push of " + path + " failed: " +
          (res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error())));
    }
  }

  size_t list() {
    auto res = http->Get("/api/sync/" + repo + "/server-manifest");
    if (!res || res->status != 200) die("listing failed");
    auto j = kiv::ParseJSON(res->body);
    if (!j || !j->contains("files")) die("listing is not JSON");
    // Counts the entries of the reply's "files" array, which listingRate compares with the number
    // of rows it pushed.
    return (*j)["files"].size();
  }
};

std::string newRepo(ServerHarness& server, const std::string& token, const std::string& slug) {
  httplib::Client c(server.BaseURL());
  c.set_bearer_token_auth(token);
  auto res = c.Post("/api/repos", R"({"slug":")" + slug + R"("})", "application/json");
  if (!res || res->status != 201) die("creating a repo failed");
  auto j = kiv::ParseJSON(res->body);
  return (*j)["repo"]["id"].get<std::string>();
}

// A backend as the benchmark runs it: how to start one more server instance on it.
struct Backend {
  std::string name;
  bool shared = false;  // several instances may run on it
  std::function<ServerOptions()> options;
};

struct Instances {
  std::vector<std::unique_ptr<ServerHarness>> servers;
};

// options() is called once and its result reused for all `n` instances, so the instances of one
// start share whatever database and blob directory those options name. A later start calls
// options() again.
Instances start(const Backend& b, int n) {
  Instances in;
  ServerOptions opts = b.options();
  opts.ExtraArgs.push_back("--magic-link-limit-email=0");
  opts.ExtraArgs.push_back("--magic-link-limit-address=0");
  for (int i = 0; i < n; i++) in.servers.push_back(value(ServerHarness::Start(opts), "start"));
  return in;
}

// Files per second for `clients` clients pushing `s.files` files in all, spread over the
// instances round robin; each client pushes to a repo of its own.
double pushRate(const Backend& b, int instances, int clients, const Settings& s, int round) {
  Instances in = start(b, instances);
  std::vector<std::unique_ptr<BenchClient>> cs;
  std::vector<std::vector<std::string>> contents(clients);
  // The seed depends only on the round and the client count, so each case pushes the same content
  // each time the benchmark runs.
  std::mt19937_64 rng(1000 * round + clients);
  for (int i = 0; i < clients; i++) {
    // Clients go to instances round robin: with 8 clients on 2 instances, clients 0, 2, 4 and 6
    // use the first and 1, 3, 5 and 7 the second.
    ServerHarness& server = *in.servers[i % instances];
    std::string email = "c" + std::to_string(i) + "@example.test";
    std::string token = value(server.SignIn(email), "sign-in");
    cs.push_back(std::make_unique<BenchClient>(server, token,
                                               newRepo(server, token, "r" + std::to_string(i))));
    // Client i gets files i, i+clients and so on, so 400 files over 8 clients is 50 each and over
    // 3 clients 134, 133 and 133.
    for (int f = i; f < s.files; f += clients) contents[i].push_back(randomBytes(rng, s.size));
  }
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) {
    // Each thread touches only its own client and its own contents entry, and neither vector
    // changes while the threads run.
    threads.emplace_back([&, i] {
      for (size_t f = 0; f < contents[i].size(); f++) {
        // Names spread over 16 directories and restart at f0 in each client's own repo, so no two
        // pushes in one repo share a path.
        cs[i]->push("d" + std::to_string(f % 16) + "/f" + std::to_string(f) + ".bin",
                    contents[i][f]);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only the pushes are timed, from just before the first thread starts to the last join; sign-in,
  // repo creation and content generation happen earlier.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The rate counts the files of all clients together: 400 files in 2 s gives 200 files/s.
  return s.files / secs;
}

// Listings per second of a repo holding `s.listingRows` files, one client.
double listingRate(const Backend& b, const Settings& s, int round) {
  Instances in = start(b, 1);
  ServerHarness& server = *in.servers[0];
  std::string token = value(server.SignIn("lister@example.test"), "sign-in");
  BenchClient c(server, token, newRepo(server, token, "list"));
  std::mt19937_64 rng(round);
  for (int f = 0; f < s.listingRows; f++) {
    c.push("d" + std::to_string(f % 32) + "/f" + std::to_string(f) + ".txt", randomBytes(rng, 64));
  }
  // One untimed listing first checks that every row arrived; the 20 timed listings then read the
  // same repo.
  if (c.list() != static_cast<size_t>(s.listingRows)) die("listing misses files");
  constexpr int kListings = 20;
  auto t0 = Clock::now();
  for (int i = 0; i < kListings; i++) c.list();
  return kListings / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    // A value that does not parse gives 0 from strtol and is rejected like any other value below
    // 1. A last flag without a value is skipped by the loop bound.
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) die("bad value for " + flag);
    if (flag == "--files") {
      s.files = static_cast<int>(v);
    } else if (flag == "--size") {
      s.size = static_cast<size_t>(v);
    } else if (flag == "--rounds") {
      s.rounds = static_cast<int>(v);
    } else {
      die("unknown flag " + flag);
    }
  }

  std::vector<Backend> backends;
  backends.push_back({"sqlite", false, [] { return ServerOptions{}; }});
  std::string why;
  // This database only probes whether PostgreSQL can be had; each run of the backend asks for a
  // new one.
  if (!value(kiv::testsupport::NewTestDatabase(&why), "PostgreSQL")) {
    std::printf("(no PostgreSQL: %s)\n", why.c_str());
  } else {
    // The directory and the run counter are held through shared_ptr, so every copy of the lambda
    // shares one directory and one counter.
    auto blobs = std::make_shared<kiv::testsupport::TempDir>("kiv-bench-blobs");
    auto runs = std::make_shared<int>(0);
    backends.push_back({"postgresql+dir", true, [blobs, runs] {
                          ServerOptions o;
                          std::string why;
                          // Each start gets a new database and a new numbered subdirectory (1, 2,
                          // 3 and on), so no run sees files from an earlier one.
                          o.DatabaseURL =
                              *value(kiv::testsupport::NewTestDatabase(&why), "database");
                          // Instances of one run share a blob directory, as they would a mount.
                          o.DataDir = blobs->path() + "/" + std::to_string(++*runs);
                          return o;
                        }});
    // Probed once to decide whether the backend is listed at all; every run then calls
    // PostgresAndS3 again for its own options.
    auto s3 = value(kiv::testsupport::PostgresAndS3(&why), "object store");
    if (!s3) {
      std::printf("(no object store: %s)\n", why.c_str());
    } else {
      backends.push_back({"postgresql+s3", true, [] {
                            std::string why;
                            return *value(kiv::testsupport::PostgresAndS3(&why), "object store");
                          }});
    }
  }

  std::printf("%d files of %zu bytes per push run; listing of %d files; median of %d runs\n\n",
              s.files, s.size, s.listingRows, s.rounds);
  std::printf("%-16s %-26s %12s %10s\n", "backend", "clients", "files/s", "MB/s");
  struct Case {
    int instances, clients;
  };
  for (const Backend& b : backends) {
    std::vector<Case> cases = {{1, 1}, {1, 8}};
    if (b.shared) cases.push_back({2, 8});
    for (const Case& c : cases) {
      std::vector<double> rates;
      for (int r = 0; r < s.rounds; r++) rates.push_back(pushRate(b, c.instances, c.clients, s, r));
      double m = median(rates);
      std::string label =
          std::to_string(c.clients) + (c.clients == 1 ? " client, " : " clients, ") +
          std::to_string(c.instances) + (c.instances == 1 ? " instance" : " instances");
      // MB/s is files/s times the file size over 1e6: 200 files/s of 16384 bytes is 3.28 MB/s.
      std::printf("%-16s %-26s %12.1f %10.2f\n", b.name.c_str(), label.c_str(), m,
                  m * static_cast<double>(s.size) / 1e6);
      // Flushing after each row shows results as they come, since each case starts fresh server
      // processes for every round.
      std::fflush(stdout);
    }
    std::vector<double> rates;
    for (int r = 0; r < s.rounds; r++) rates.push_back(listingRate(b, s, r));
    double m = median(rates);
    std::printf("%-16s %-26s %12.1f listings/s (%.0f rows/s)\n", b.name.c_str(),
                "listing, 1 client", m, m * s.listingRows);
    std::fflush(stdout);
  }
  return 0;
}
