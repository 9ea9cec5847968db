// The connection layer against a real kiv-server process: slow and stalled clients are cut off,
// one address cannot hold every connection, and everybody else is served meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "server/api_test_helpers.h"
#include "support/files.h"

namespace kiv::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain client socket to the server, from a chosen loopback address (Linux routes all of
// 127/8 to the loopback interface, so each one is a client address of its own).
class RawConn {
 public:
  explicit RawConn(const std::string& baseURL, const std::string& from = "127.0.0.1",
                   int receiveBuffer = 0) {
    int port = std::stoi(baseURL.substr(baseURL.rfind(':') + 1));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawConn() { close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return ok_; }
  bool Closed() const { return closed_; }
  const std::string& Received() const { return in_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `wait`; stops early once the server has closed.
  void Read(milliseconds wait) {
    auto end = Clock::now() + wait;
    while (!closed_) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;  // a close or a reset
      } else {
        in_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // Reads until `text` has come or `limit` passes.
  bool ReadUntil(std::string_view text, milliseconds limit) {
    auto end = Clock::now() + limit;
    while (in_.find(text) == std::string::npos && !closed_ && Clock::now() < end) {
      Read(milliseconds(20));
    }
    return in_.find(text) != std::string::npos;
  }

  // Sends `prefix`, then a byte every `every` until the server closes or `limit` passes.
  // Returns how long the server let it go on.
  milliseconds Trickle(std::string_view prefix, milliseconds every, milliseconds limit) {
    auto start = Clock::now();
    Send(prefix);
    while (!closed_ && Clock::now() - start < limit) {
      Read(every);
      if (!closed_ && !Send("a")) Read(milliseconds(200));
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string in_;
};

// The status codes of the responses in `text`, in order.
std::vector<int> statuses(const std::string& text) {
  std::vector<int> out;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::atoi(text.c_str() + at + 9));
  }
  return out;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kMagicLink = R"({"email":"raw@example.org"})";

// One push as a multipart body, and its Content-Type.
std::pair<std::string, std::string> pushForm(const std::string& path, const std::string& content) {
  const std::string boundary = "b0undary";
  OrderedJson meta = PushMetadata(path, content, "private");
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                     DumpJSON(meta) + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     content + "\r\n--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

TEST(ServerConnectionTest, HeadsThatTrickleAreCutOffAtTheDeadline) {
  auto h = StartServer({.ExtraArgs = {"--header-timeout", "1"}});
  ASSERT_TRUE(h);
  RawConn slow(h->BaseURL()), silent(h->BaseURL());
  ASSERT_TRUE(slow.Connected() && silent.Connected());
  // Each byte comes well within any read timeout; the head as a whole does not.
  auto lasted = slow.Trickle("GET /api/auth/me HTTP/1.1\r\nHost: t\r\nX-Slow: ", milliseconds(100),
                             milliseconds(6000));
  EXPECT_TRUE(slow.Closed());
  EXPECT_EQ(statuses(slow.Received()), std::vector<int>{408}) << slow.Received();
  EXPECT_GE(lasted.count(), 900);
  EXPECT_LT(lasted.count(), 4000);
  // A connection that never starts a request is closed without an answer.
  silent.Read(milliseconds(3000));
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(silent.Received(), "");

  // A request that takes its time but stays within the deadline is answered.
  RawConn patient(h->BaseURL());
  std::string request = post("/api/auth/magic-link", kMagicLink);
  for (size_t i = 0; i < request.size(); i += 20) {
    ASSERT_TRUE(patient.Send(request.substr(i, 20)));
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(patient.ReadUntil("\"token\"", milliseconds(3000))) << patient.Received();
  EXPECT_EQ(statuses(patient.Received()), std::vector<int>{200});
}

TEST(ServerConnectionTest, BodiesBelowTheMinimumRateAreCutOff) {
  auto h = StartServer({.ExtraArgs = {"--min-transfer-rate", "1000", "--stall-timeout", "0.5",
                                      "--header-timeout", "30"}});
  ASSERT_TRUE(h);
  auto token = h->SignIn("ann@example.org");
  ASSERT_TRUE(token);
  httplib::Client ann(h->BaseURL());
  ann.set_bearer_token_auth(*token);
  std::string repo = NewRepoID(ann, "slow");
  ASSERT_FALSE(repo.empty());
  std::string auth = "Authorization: Bearer " + *token + "\r\n";

  // A small body is gathered before any thread takes the request; a large one is read by the
  // request's thread. Both are cut off, with an answer, once they fall below the floor.
  std::string large = "POST /api/sync/" + repo +
                      "/push HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                      "boundary=x\r\n" +
                      auth + "Content-Length: 1000000\r\n\r\n--x\r\n";
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"gathered", "POST /api/auth/magic-link HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n{",
       408},
      {"read by a worker", large, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn slow(h->BaseURL());
    auto lasted = slow.Trickle(c.head, milliseconds(100), milliseconds(8000));
    EXPECT_TRUE(slow.Closed());
    EXPECT_EQ(statuses(slow.Received()), std::vector<int>{c.status}) << slow.Received();
    EXPECT_LT(lasted.count(), 5000);
  }

  // Bodies that come in pieces with pauses, but well above the floor, go through on both paths,
  // even though they take longer than the stall timeout.
  std::string padded = kMagicLink;
  padded.insert(1, std::string(3000, ' '));
  auto [form, formType] = pushForm("slow.bin", std::string(100000, 'k'));
  std::string upload = "POST /api/sync/" + repo + "/push HTTP/1.1\r\nHost: t\r\n" + auth +
                       "Content-Type: " + formType +
                       "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
  for (const auto& [request, pieces] :
       {std::pair{post("/api/auth/magic-link", padded), 10}, std::pair{upload, 10}}) {
    RawConn steady(h->BaseURL());
    size_t step = request.size() / pieces + 1;
    for (size_t i = 0; i < request.size(); i += step) {
      ASSERT_TRUE(steady.Send(request.substr(i, step)));
      std::this_thread::sleep_for(milliseconds(150));
    }
    EXPECT_TRUE(steady.ReadUntil("\"ok\":true", milliseconds(3000))) << steady.Received();
    EXPECT_EQ(statuses(steady.Received()), std::vector<int>{200});
  }
}

TEST(ServerConnectionTest, SlowReadersOfDownloadsAreCutOff) {
  auto h = StartServer({.ExtraArgs = {"--min-transfer-rate", "1000", "--stall-timeout", "0.5"}});
  ASSERT_TRUE(h);
  auto token = h->SignIn("ann@example.org");
  ASSERT_TRUE(token);
  auto ann = std::make_unique<httplib::Client>(h->BaseURL());
  ann->set_bearer_token_auth(*token);
  std::string repo = NewRepoID(*ann, "big");
  std::string content(24 << 20, 'd');
  auto pushed = Push(*ann, repo, "big.bin", content);
  ASSERT_TRUE(pushed && pushed->status == 200);
  std::string fileID = BodyJSON(pushed)["file"]["fileId"];
  ASSERT_FALSE(fileID.empty());

  // A reader that stops reading: once the socket buffers are full the server gives up on it.
  RawConn stalled(h->BaseURL(), "127.0.0.1", 4096);
  ASSERT_TRUE(stalled.Send("GET /api/sync/" + repo + "/pull/" + fileID +
                           " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + *token + "\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(3000));
  stalled.Read(milliseconds(5000));
  EXPECT_TRUE(stalled.Closed());
  EXPECT_EQ(statuses(stalled.Received().substr(0, 100)), std::vector<int>{200});
  EXPECT_LT(stalled.Received().size(), content.size());
  // A reader that keeps up gets it all.
  auto pulled = Pull(*ann, repo, fileID);
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->body == content);
}

TEST(ServerConnectionTest, OneAddressIsCappedUnlessItIsATrustedProxy) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "trusted proxy" : "client");
    std::vector<std::string> args = {"--max-connections-per-address", "3"};
    if (proxy) args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    auto h = StartServer({.ExtraArgs = args});
    ASSERT_TRUE(h);
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n";
    auto held = std::make_unique<RawConn>(h->BaseURL());
    RawConn held2(h->BaseURL()), held3(h->BaseURL());
    RawConn over(h->BaseURL());
    over.Send(request);  // may fail: the server closes it at once
    over.ReadUntil("not found", milliseconds(2000));
    if (proxy) {
      EXPECT_EQ(statuses(over.Received()), std::vector<int>{404});
    } else {
      EXPECT_TRUE(over.Closed());
      EXPECT_EQ(over.Received(), "");
    }
    // Another address is served meanwhile.
    RawConn other(h->BaseURL(), "127.0.0.2");
    ASSERT_TRUE(other.Send(request));
    EXPECT_TRUE(other.ReadUntil("not found", milliseconds(2000))) << other.Received();
    // A closed connection frees its place.
    held.reset();
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
      RawConn again(h->BaseURL());
      again.Send(request);
      served = again.ReadUntil("not found", milliseconds(500));
    }
    EXPECT_TRUE(served);
  }
}

TEST(ServerConnectionTest, ManyTricklersFromManyAddressesDoNotHoldUpOthers) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  auto token = h->SignIn("ann@example.org");
  ASSERT_TRUE(token);
  // 200 connections from 100 addresses, each keeping a request (head or small body) unfinished.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 200; ++i) {
    std::string from =
        "127.3." + std::to_string(i / 2 / 250) + "." + std::to_string(i / 2 % 250 + 1);
    slow.push_back(std::make_unique<RawConn>(h->BaseURL(), from));
    ASSERT_TRUE(slow.back()->Connected()) << from;
    slow.back()->Send(i % 4 == 0
                          ? "POST /api/auth/magic-link HTTP/1.1\r\nContent-Length: 900\r\n\r\n{"
                          : "GET /api/auth/me HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done) {
      for (auto& c : slow) c->Send("a");
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  httplib::Client c(h->BaseURL());
  c.set_bearer_token_auth(*token);
  c.set_read_timeout(std::chrono::seconds(10));
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto me = c.Get("/api/auth/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(BodyJSON(me)["user"]["email"], "ann@example.org");
  }
  // Generous: without the connection layer each request waits for the tricklers to give up.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // A stop does not wait for requests that have not arrived.
  start = Clock::now();
  auto stopped = h->Stop();
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  done = true;
  trickler.join();
}

TEST(ServerConnectionTest, KeepAlivePipeliningChunkedBodiesAndExpectContinue) {
  auto h = StartServer();
  ASSERT_TRUE(h);
  // Several requests on one connection, one after another and then all in one write; the last
  // asks to close.
  RawConn conn(h->BaseURL());
  ASSERT_TRUE(conn.Send(post("/api/auth/magic-link", kMagicLink)));
  ASSERT_TRUE(conn.ReadUntil("\"token\"", milliseconds(3000)));
  ASSERT_TRUE(conn.Send("GET /api/auth/me HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("unauthorized", milliseconds(3000)));
  ASSERT_TRUE(conn.Send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n" +
                        post("/api/auth/magic-link", kMagicLink) +
                        "GET /api/auth/me HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  conn.Read(milliseconds(3000));
  EXPECT_TRUE(conn.Closed());
  EXPECT_EQ(statuses(conn.Received()), (std::vector<int>{200, 401, 404, 200, 401}))
      << conn.Received();

  // A chunked body.
  RawConn chunked(h->BaseURL());
  ASSERT_TRUE(chunked.Send(
      "POST /api/auth/magic-link HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\n\r\n5\r\n{\"ema\r\n17\r\nil\":\"raw@example.org\"}\r\n"
      "0\r\n\r\n"));
  EXPECT_TRUE(chunked.ReadUntil("\"token\"", milliseconds(3000))) << chunked.Received();

  // Expect: 100-continue gets its interim answer before the body is sent, and a body over the
  // limit is refused before it is sent.
  RawConn expect(h->BaseURL());
  std::string request = post("/api/auth/magic-link", kMagicLink, "Expect: 100-continue\r\n");
  size_t headEnd = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(expect.Send(request.substr(0, headEnd)));
  ASSERT_TRUE(expect.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", milliseconds(3000)));
  ASSERT_TRUE(expect.Send(request.substr(headEnd)));
  EXPECT_TRUE(expect.ReadUntil("\"token\"", milliseconds(3000))) << expect.Received();
  RawConn huge(h->BaseURL());
  ASSERT_TRUE(
      huge.Send("POST /api/auth/magic-link HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                "Content-Length: 200000000\r\n\r\n"));
  EXPECT_TRUE(huge.ReadUntil("request body too large", milliseconds(3000))) << huge.Received();
  EXPECT_EQ(statuses(huge.Received()), std::vector<int>{413});
}

TEST(ServerConnectionTest, TLSCarriesLargeBodiesBothWaysAndCutsOffSilentClients) {
  kiv::testsupport::TempDir dir("kiv-tls");
  auto made = MakeTestCertificate(dir.path());
  ASSERT_TRUE(made) << "openssl is needed to make a test certificate";
  const auto& [cert, key] = *made;
  auto h =
      StartServer({.ExtraArgs = {"--tls-cert", cert, "--tls-key", key, "--header-timeout", "1"}});
  ASSERT_TRUE(h);
  auto token = h->SignIn("tls@example.org");
  ASSERT_TRUE(token) << token.error().Message();
  httplib::Client c(h->BaseURL());
  c.enable_server_certificate_verification(false);
  c.set_bearer_token_auth(*token);
  std::string repo = NewRepoID(c, "tls");
  std::string content(5 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4093);
  for (int round = 0; round < 2; ++round) {  // the second on the kept-alive connection
    auto pushed = Push(c, repo, "f" + std::to_string(round), content);
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 200) << pushed->body;
    auto pulled = Pull(c, repo, BodyJSON(pushed)["file"]["fileId"]);
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(pulled->body == content);
  }
  // A connection that never starts the handshake is closed at the head deadline.
  RawConn silent(h->BaseURL());
  silent.Read(milliseconds(3000));
  EXPECT_TRUE(silent.Closed());
}

}  // namespace
}  // namespace kiv::server::testing
