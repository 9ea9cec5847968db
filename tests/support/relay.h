// A TCP relay on 127.0.0.1 in front of a test's server (kiv-server, the object store). A test can
// hold the server's answers back (a request then stays in flight for as long as the test needs,
// whatever the machine's speed) and can close the relay, which then refuses connections as a
// stopped server does, and start it again on the same port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testsupport {

class ServerRelay {
 public:
  ServerRelay() = default;
  ~ServerRelay();
  ServerRelay(const ServerRelay&) = delete;
  ServerRelay& operator=(const ServerRelay&) = delete;

  // Listens on loopback `port` (0: a free one) and relays to `upstreamURL`
  // ("http://127.0.0.1:PORT"). A closed relay may start again, on its old port to come back.
  bool start(const std::string& upstreamURL, int port = 0);
  // "http://127.0.0.1:PORT" of the relay.
  std::string baseURL() const;
  int port() const { return port_; }

  // While held, nothing the server sends reaches the client.
  void hold();
  void release();
  // Closes the listening socket and every connection.
  void close();

 private:
  void acceptLoop();
  void relay(int client);

  int listener_ = -1;
  int port_ = 0;
  int upstreamPort_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> held_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace kiv::testsupport
