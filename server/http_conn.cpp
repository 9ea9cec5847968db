#include "server/http_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kiv::server {
namespace {

// The largest head gathered; past it the request is refused (431).
constexpr size_t kMaxHead = 64 * 1024;
// Bodies up to this size (every JSON request) are gathered before a worker takes the request.
constexpr size_t kGatherBody = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;
// Chunks read from one connection before the others get their turn.
constexpr int kTurnChunks = 64;
// How long a worker waits for a kept-alive connection's next request before handing it back.
constexpr int kFollowMillis = 3;
// How often deadlines are checked; they are enforced to within this.
constexpr int kTickMillis = 50;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

void addressOf(const sockaddr_storage& sa, std::string* ip, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    *port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    *port = ntohs(in6.sin6_port);
  }
  *ip = text;
}

}  // namespace

RequestHead ScanRequestHead(std::string_view data) {
  RequestHead head;
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return head;
  head.Length = end + 4;
  std::string_view rest = data.substr(0, end + 2);
  size_t eol = rest.find("\r\n");
  rest.remove_prefix(eol + 2);  // the request line
  bool sawLength = false;
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length") && !sawLength) {
      // The first one counts, as it does for the HTTP library.
      sawLength = true;
      if (!value.empty() && value.size() <= 19 &&
          value.find_first_not_of("0123456789") == std::string_view::npos) {
        head.ContentLength = std::stoull(std::string(value));
      }
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      head.Encoded = true;
    } else if (equalsNoCase(name, "Expect") && equalsNoCase(value, "100-continue")) {
      head.ExpectContinue = true;
    }
  }
  return head;
}

struct ConnectionServer::Conn {
  enum class State { kHandshake, kIdle, kHead, kBody, kDrain };

  int fd = -1;
  SSL* ssl = nullptr;
  std::string peer, local;
  int peerPort = 0, localPort = 0;
  std::string capKey;

  // Received and not yet used; a worker reads from `pos` on.
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  size_t served = 0;

  State state = State::kIdle;
  Clock::time_point deadline;
  // kBody: the head and body bytes to gather; kDrain: the bytes still to drop.
  uint64_t need = 0;
  std::optional<RateFloor> floor;
  Clock::time_point floorSince;
  bool busy = false;
  uint32_t watching = 0;
};

// A request's view of its connection for the HTTP library: the gathered bytes first, then the
// socket, with the rate floor on both directions.
class ConnectionServer::ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ConnectionLimits& l) : c_(c), in_(l), out_(l) {}

  bool is_readable() const override {
    return c_.pos < c_.buf.size() || (c_.ssl && SSL_pending(c_.ssl) > 0) || wait(POLLIN, in_);
  }
  bool is_writable() const override { return wait(POLLOUT, out_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pos == c_.buf.size()) {
      c_.buf.clear();
      c_.pos = 0;
      // Small reads (the library reads chunk sizes a byte at a time) go through the buffer.
      if (size < kChunk) {
        char tmp[kChunk];
        ssize_t n = receive(tmp, sizeof tmp);
        if (n <= 0) return n;
        c_.buf.assign(tmp, static_cast<size_t>(n));
      } else {
        return receive(ptr, size);
      }
    }
    size_t n = std::min(size, c_.buf.size() - c_.pos);
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n;
      short want = POLLOUT;
      if (c_.ssl) {
        ERR_clear_error();
        int r = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
          n = r;
        } else {
          int err = SSL_get_error(c_.ssl, r);
          if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return fail();
          want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          n = -1;
        }
      } else {
        n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail();
      }
      if (n > 0) {
        out_.Moved(static_cast<size_t>(n));
        return n;
      }
      if (!wait(want, out_)) return fail();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local;
    port = c_.localPort;
  }
  int socket() const override { return c_.fd; }

  // The connection cannot carry another request: it failed, was cut off, or the peer closed it.
  bool Broken() const { return broken_ || c_.eof; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    if (c_.eof) return 0;
    for (;;) {
      ssize_t n;
      short want = POLLIN;
      if (c_.ssl) {
        ERR_clear_error();
        int r = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
          n = r;
        } else {
          int err = SSL_get_error(c_.ssl, r);
          if (err == SSL_ERROR_ZERO_RETURN) {
            c_.eof = true;
            return 0;
          }
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail();
          want = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
          n = -1;
        }
      } else {
        n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
        if (n == 0) {
          c_.eof = true;
          return 0;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail();
      }
      if (n > 0) {
        in_.Moved(static_cast<size_t>(n));
        return n;
      }
      if (!wait(want, in_)) return fail();
    }
  }

  // Waits for the socket as long as the floor allows; false when the peer used up its time.
  bool wait(short events, RateFloor& floor) const {
    for (;;) {
      if (floor.Left() <= 0) return false;
      int ms = static_cast<int>(std::ceil(floor.Left() * 1000));
      pollfd p{c_.fd, events, 0};
      auto start = Clock::now();
      int r = ::poll(&p, 1, ms);
      floor.Waited(secondsSince(start));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  ssize_t fail() {
    broken_ = true;
    return -1;
  }

  Conn& c_;
  // Waiting spends from these, also in the library's const readiness checks.
  mutable RateFloor in_;
  mutable RateFloor out_;
  bool broken_ = false;
};

ConnectionServer::ConnectionServer(ConnectionLimits limits,
                                   std::function<std::string(const std::string&)> capKey)
    : limits_(limits), capKey_(std::move(capKey)) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConnectionServer::~ConnectionServer() {
  for (auto& [fd, c] : conns_) {
    if (c->ssl) SSL_free(c->ssl);
    ::close(fd);
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (tls_) SSL_CTX_free(tls_);
}

Status ConnectionServer::UseTLS(const std::string& certChain, const std::string& privateKey) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // The sockets are non-blocking: a write that must wait is retried with what is left.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, certChain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, privateKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return Fail("cannot load the TLS certificate or key");
  }
  if (tls_) SSL_CTX_free(tls_);
  tls_ = ctx;
  return {};
}

Result<int> ConnectionServer::Bind(const std::string& host, int port) {
  if (epollFd_ < 0 || wakeFd_ < 0) return Fail(Error::FromErrno("epoll", errno));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    return Fail("cannot resolve " + host);
  }
  int fd = -1;
  int lastErr = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return Fail(Error::FromErrno("listen", lastErr));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string ip;
  int bound = 0;
  addressOf(sa, &ip, &bound);
  listenFd_ = fd;
  return bound;
}

Status ConnectionServer::Run(size_t workerThreads) {
  if (stopping_) return {};
  if (listenFd_ < 0) return Fail("not bound");
  // The library's streamed responses stop early once this is no longer a socket.
  svr_sock_ = listenFd_;
  pool_ = std::make_unique<httplib::ThreadPool>(workerThreads);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  ev.data.fd = listenFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);

  bool listening = true;
  auto nextSweep = Clock::now();
  std::vector<epoll_event> events(256);
  for (;;) {
    if (stopping_ && listening) {
      // No new connections; those waiting for a request go, those being served finish.
      listening = false;
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
      ::close(listenFd_);
      listenFd_ = -1;
      std::vector<Conn*> idle;
      for (auto& [fd, c] : conns_) {
        if (!c->busy) idle.push_back(c.get());
      }
      for (Conn* c : idle) close(*c);
    }
    if (stopping_ && busy_ == 0) break;
    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), kTickMillis);
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("epoll_wait", errno));
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
      } else if (fd == listenFd_) {
        if (!stopping_) accept(now);
      } else if (auto it = conns_.find(fd); it != conns_.end() && !it->second->busy) {
        onEvent(*it->second, events[i].events, now);
      }
    }
    takeReturned(now);
    if (now >= nextSweep) {
      sweep(now);
      nextSweep = now + std::chrono::milliseconds(kTickMillis);
    }
  }
  pool_->shutdown();
  pool_.reset();
  takeReturned(Clock::now());
  svr_sock_ = INVALID_SOCKET;
  return {};
}

void ConnectionServer::Stop() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
}

void ConnectionServer::accept(Clock::time_point now) {
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: leave the backlog alone until a sweep, instead of spinning on it.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        acceptPaused_ = true;
      }
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    addressOf(sa, &c->peer, &c->peerPort);
    c->capKey = capKey_ ? capKey_(c->peer) : "";
    if (limits_.MaxPerAddress > 0 && !c->capKey.empty()) {
      int& count = perAddress_[c->capKey];
      if (count >= limits_.MaxPerAddress) {
        // Refused before anything is read: a close costs nothing, where an answer would mean
        // reading the request first.
        ::close(fd);
        continue;
      }
      ++count;
    } else {
      c->capKey.clear();
    }
    sockaddr_storage local{};
    len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    addressOf(local, &c->local, &c->localPort);
    // Small answers go out at once instead of waiting on delayed acknowledgements.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->deadline = now + toDuration(limits_.HeaderTimeout);
    Conn& conn = *c;
    conns_.emplace(fd, std::move(c));
    if (tls_) {
      conn.ssl = SSL_new(tls_);
      if (!conn.ssl || SSL_set_fd(conn.ssl, fd) != 1) {
        close(conn);
        continue;
      }
      conn.state = Conn::State::kHandshake;
      watch(conn, EPOLLIN);
      handshake(conn, now);
    } else {
      conn.state = Conn::State::kIdle;
      watch(conn, EPOLLIN);
    }
  }
}

void ConnectionServer::watch(Conn& c, uint32_t events) {
  if (c.watching == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  epoll_ctl(epollFd_, c.watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
  c.watching = events;
}

void ConnectionServer::onEvent(Conn& c, uint32_t events, Clock::time_point now) {
  if (c.state == Conn::State::kHandshake) return handshake(c, now);
  (void)events;  // errors and hang-ups show up as failed reads
  readAndAdvance(c, now);
}

void ConnectionServer::handshake(Conn& c, Clock::time_point now) {
  ERR_clear_error();
  int r = SSL_accept(c.ssl);
  if (r == 1) {
    c.state = Conn::State::kIdle;
    watch(c, EPOLLIN);
    readAndAdvance(c, now);
    return;
  }
  int err = SSL_get_error(c.ssl, r);
  if (err == SSL_ERROR_WANT_READ) return watch(c, EPOLLIN);
  if (err == SSL_ERROR_WANT_WRITE) return watch(c, EPOLLOUT);
  close(c);
}

bool ConnectionServer::readAndAdvance(Conn& c, Clock::time_point now) {
  // `c` is gone once closed; its descriptor cannot be reused before this returns.
  const int fd = c.fd;
  char tmp[kChunk];
  // A fast sender (of a body being dropped) gets a turn, not the thread: epoll comes back.
  for (int turn = 0; turn < kTurnChunks; ++turn) {
    ssize_t n;
    if (c.ssl) {
      ERR_clear_error();
      int r = SSL_read(c.ssl, tmp, sizeof tmp);
      if (r > 0) {
        n = r;
      } else {
        int err = SSL_get_error(c.ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          watch(c, err == SSL_ERROR_WANT_WRITE ? EPOLLIN | EPOLLOUT : EPOLLIN);
          return true;
        }
        n = err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
    } else {
      n = ::recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    }
    if (n < 0) {
      close(c);
      return false;
    }
    if (n == 0) {
      c.eof = true;
      // A whole request that came before the close is still answered.
      advance(c, now);
      if (conns_.count(fd) && !c.busy) {
        close(c);
        return false;
      }
      return true;
    }
    if (c.floor) c.floor->Moved(static_cast<size_t>(n));
    if (c.state == Conn::State::kDrain) {
      c.need -= std::min<uint64_t>(c.need, static_cast<uint64_t>(n));
      if (c.need == 0) {
        close(c);
        return false;
      }
      continue;
    }
    c.buf.append(tmp, static_cast<size_t>(n));
    advance(c, now);
    if (!conns_.count(fd)) return false;
    if (c.busy) return true;
  }
  return true;
}

void ConnectionServer::advance(Conn& c, Clock::time_point now) {
  using State = Conn::State;
  if (c.state == State::kIdle) {
    if (c.buf.empty()) return;
    c.state = State::kHead;
    // A new connection's deadline runs from the accept; a kept-alive one's from this byte.
    if (c.served > 0) c.deadline = now + toDuration(limits_.HeaderTimeout);
  }
  if (c.state == State::kHead) {
    RequestHead head = ScanRequestHead(c.buf);
    if (head.Length == 0) {
      if (c.buf.size() > kMaxHead) refuse(c, 431, "request header fields too large", 0, now);
      return;
    }
    uint64_t length = head.ContentLength.value_or(0);
    if (!head.Encoded && length > payload_max_length_) {
      // Refused at once rather than after reading it all; the body is still read and dropped
      // so that the client, which may be sending it, sees the answer.
      uint64_t got = c.buf.size() - head.Length;
      refuse(c, 413, "request body too large", length - std::min(got, length), now);
      return;
    }
    if (head.Encoded || length == 0 || length > kGatherBody || head.ExpectContinue) {
      // The body (if any) is read by the worker; one that waits for "100 Continue" could not
      // be gathered first anyway.
      return dispatch(c);
    }
    c.state = State::kBody;
    c.need = head.Length + length;
    c.floor.emplace(limits_);
    c.floorSince = now;
  }
  if (c.state == State::kBody && c.buf.size() >= c.need) dispatch(c);
}

void ConnectionServer::dispatch(Conn& c) {
  if (c.watching) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watching = 0;
  }
  c.busy = true;
  c.floor.reset();
  ++busy_;
  Conn* conn = &c;
  pool_->enqueue([this, conn] { serve(conn); });
}

void ConnectionServer::serve(Conn* c) {
  bool keep = false;
  do {
    try {
      ConnStream stream(*c, limits_);
      bool last = stopping_ || c->served + 1 >= std::max<size_t>(keep_alive_max_count_, 1);
      bool closed = false;
      bool ok = process_request(stream, last, closed, nullptr);
      keep = ok && !closed && !last && !stream.Broken() && !stopping_;
    } catch (...) {
      keep = false;
    }
    ++c->served;
    c->buf.erase(0, c->pos);
    c->pos = 0;
  } while (keep && followOn(*c));
  {
    std::lock_guard lock(returnedMu_);
    returned_.emplace_back(c, keep);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
}

bool ConnectionServer::followOn(Conn& c) {
  // A client moving many files sends its next request as soon as it has read the answer. Waiting
  // a moment for it here saves handing the connection to the I/O thread and back for each one.
  // Only a request that arrives whole (a small body included) in that moment is served here, so
  // a slow sender still costs a worker no more than the moment.
  if (c.ssl || c.eof) return false;
  const auto until = Clock::now() + std::chrono::milliseconds(kFollowMillis);
  char tmp[kChunk];
  for (;;) {
    RequestHead head = ScanRequestHead(c.buf);
    if (head.Length > 0) {
      uint64_t length = head.ContentLength.value_or(0);
      if (head.Encoded || head.ExpectContinue || length > payload_max_length_) return false;
      if (length > kGatherBody || c.buf.size() >= head.Length + length) return true;
    } else if (c.buf.size() > kMaxHead) {
      return false;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0 || stopping_) return false;
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) c.eof = true;
    if (n <= 0) return false;  // the I/O thread sees the close or the error again
    c.buf.append(tmp, static_cast<size_t>(n));
  }
}

void ConnectionServer::takeReturned(Clock::time_point now) {
  std::vector<std::pair<Conn*, bool>> back;
  {
    std::lock_guard lock(returnedMu_);
    back.swap(returned_);
  }
  for (auto [c, keep] : back) {
    c->busy = false;
    --busy_;
    if (!keep || stopping_) {
      close(*c);
      continue;
    }
    c->state = Conn::State::kIdle;
    c->deadline = now + std::chrono::seconds(std::max<time_t>(keep_alive_timeout_sec_, 1));
    watch(*c, EPOLLIN);
    // A pipelined request may be whole already, in our buffer or in the TLS layer's.
    const int fd = c->fd;
    advance(*c, now);
    if (conns_.count(fd) && !c->busy) readAndAdvance(*c, now);
  }
}

void ConnectionServer::sweep(Clock::time_point now) {
  if (acceptPaused_ && !stopping_) {
    acceptPaused_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  }
  std::vector<Conn*> late;
  for (auto& [fd, c] : conns_) {
    if (c->busy) continue;
    if (c->floor) {
      c->floor->Waited(std::chrono::duration<double>(now - c->floorSince).count());
      c->floorSince = now;
      if (c->floor->Left() <= 0) late.push_back(c.get());
    } else if (now >= c->deadline) {
      late.push_back(c.get());
    }
  }
  for (Conn* c : late) {
    if (c->state == Conn::State::kHead || c->state == Conn::State::kBody) {
      refuse(*c, 408, "request timeout", 0, now);
    } else {
      close(*c);  // nothing of a request came, or a drain that stalled
    }
  }
}

void ConnectionServer::refuse(Conn& c, int status, std::string_view reason, uint64_t drain,
                              Clock::time_point now) {
  std::string body = "{\"error\":\"" + std::string(reason) + "\"}";
  std::string res =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // A fresh socket's buffer takes this whole; a client that let it fill gets nothing.
  if (c.ssl) {
    ERR_clear_error();
    SSL_write(c.ssl, res.data(), static_cast<int>(res.size()));
  } else {
    [[maybe_unused]] auto n = ::send(c.fd, res.data(), res.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (drain == 0 || c.eof) return close(c);
  c.buf.clear();
  c.state = Conn::State::kDrain;
  // Bounded, so that a client declaring an endless body cannot keep us reading it.
  c.need = std::min<uint64_t>(drain, 2 * static_cast<uint64_t>(payload_max_length_));
  c.floor.emplace(limits_);
  c.floorSince = now;
}

void ConnectionServer::close(Conn& c) {
  if (c.watching) epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  if (c.ssl) {
    ERR_clear_error();
    if (SSL_is_init_finished(c.ssl) && !c.eof) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    ERR_clear_error();
  }
  if (!c.capKey.empty()) {
    auto it = perAddress_.find(c.capKey);
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
  }
  int fd = c.fd;
  ::close(fd);
  conns_.erase(fd);  // destroys c
}

}  // namespace kiv::server
