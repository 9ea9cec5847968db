// kiv-server's connection layer: one event-driven thread accepts connections and gathers each
// request's head (and a small body) without holding a worker thread, so clients that send slowly
// cost a socket and a buffer, not a thread. A complete request goes to the worker pool, where the
// HTTP library parses, routes and answers it; a kept-alive connection then comes back to wait
// for its next request.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kiv::server {

// How long and how slowly a client may take. Defaults suit a real slow link by a wide margin.
struct ConnectionLimits {
  // A request's head (request line and headers) must arrive whole within this many seconds of
  // its first byte; on a new connection, of the accept (the TLS handshake included).
  double HeaderTimeout = 10;
  // Bodies in either direction must move at least this many bytes per second on average...
  int64_t MinRate = 1024;
  // ...over a window of this many seconds; a transfer that stalls this long is cut off.
  double StallTimeout = 20;
  // Open connections from one client address (an IPv6 /64); 0 for no cap.
  int MaxPerAddress = 128;
};

// What a request's head says about the body after it.
struct RequestHead {
  // Bytes of the head, its blank line included; 0 while the head is not complete.
  size_t Length = 0;
  std::optional<uint64_t> ContentLength;
  // Any Transfer-Encoding: the body's length is not known up front.
  bool Encoded = false;
  bool ExpectContinue = false;
};

// Looks for a complete head at the start of `data`. A Content-Length that is not a plain number
// is left out (the HTTP library then decides).
RequestHead ScanRequestHead(std::string_view data);

// Leaky-bucket floor on a transfer's rate: every byte buys 1/MinRate seconds of waiting, up to
// StallTimeout banked; waiting spends it. Only time spent waiting on the peer counts, so a
// handler that is slow to read does not count against the client.
class RateFloor {
 public:
  explicit RateFloor(const ConnectionLimits& l)
      : rate_(static_cast<double>(std::max<int64_t>(l.MinRate, 1))),
        cap_(l.StallTimeout),
        left_(l.StallTimeout) {}
  void Moved(size_t n) { left_ = std::min(cap_, left_ + static_cast<double>(n) / rate_); }
  void Waited(double seconds) { left_ -= seconds; }
  // Seconds the peer may still keep us waiting.
  double Left() const { return left_; }

 private:
  double rate_;
  double cap_;
  double left_;
};

class ConnectionServer : public httplib::Server {
 public:
  // `capKey` names the key a peer address's connections count under, empty for a peer that is
  // not capped (a trusted proxy).
  ConnectionServer(ConnectionLimits limits, std::function<std::string(const std::string&)> capKey);
  ~ConnectionServer() override;

  // Serves TLS on every connection from here on.
  Status UseTLS(const std::string& certChain, const std::string& privateKey);
  // Binds and listens; returns the port (port 0 takes a free one).
  Result<int> Bind(const std::string& host, int port);
  // Serves until Stop(): stops accepting, closes connections waiting for a request, lets the
  // requests in progress finish, then returns.
  Status Run(size_t workerThreads);
  // Safe from any thread, also before Run().
  void Stop();

 private:
  struct Conn;
  class ConnStream;
  using Clock = std::chrono::steady_clock;

  void accept(Clock::time_point now);
  void onEvent(Conn& c, uint32_t events, Clock::time_point now);
  void handshake(Conn& c, Clock::time_point now);
  // Reads what is there and moves the connection on; false when it was closed.
  bool readAndAdvance(Conn& c, Clock::time_point now);
  void advance(Conn& c, Clock::time_point now);
  void dispatch(Conn& c);
  void serve(Conn* c);
  // Whether the connection's next request arrived whole, for the worker to serve it too.
  bool followOn(Conn& c);
  void takeReturned(Clock::time_point now);
  void sweep(Clock::time_point now);
  // Answers with a short error and closes; with `drain`, keeps reading (and dropping) up to that
  // many bytes first, so that a client still sending its body gets to read the answer.
  void refuse(Conn& c, int status, std::string_view reason, uint64_t drain, Clock::time_point now);
  void watch(Conn& c, uint32_t events);
  void close(Conn& c);

  const ConnectionLimits limits_;
  const std::function<std::string(const std::string&)> capKey_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};

  // Owned by the I/O thread; a connection a worker is serving is `busy` and left alone.
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, int> perAddress_;
  size_t busy_ = 0;
  bool acceptPaused_ = false;
  std::unique_ptr<httplib::ThreadPool> pool_;

  // Connections the workers are done with: true to keep alive.
  std::mutex returnedMu_;
  std::vector<std::pair<Conn*, bool>> returned_;
};

}  // namespace kiv::server
