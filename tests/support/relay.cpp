/*
 * Relays TCP connections from a loopback listener to an upstream loopback port, with one thread
 * per connection. start opens the listener and runs acceptLoop on its own thread, which starts a
 * relay thread for each client. Each relay copies bytes both ways until either side closes or
 * stopping_ is set. hold and release flip held_, which relay reads on every 50 ms pass. close sets
 * stopping_ and joins the acceptor and then every connection thread, after which start may run
 * again.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kiv::testsupport {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool sendAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE in
    // the test program.
    ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

}  // namespace

ServerRelay::~ServerRelay() { close(); }

bool ServerRelay::start(const std::string& upstreamURL, int port) {
  const auto colon = upstreamURL.rfind(':');
  if (colon == std::string::npos || listener_ >= 0) return false;
  upstreamPort_ = std::atoi(upstreamURL.c_str() + colon + 1);
  stopping_ = false;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  socklen_t length = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  // getsockname gives the port the kernel chose when `port` was 0.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

std::string ServerRelay::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ServerRelay::hold() { held_ = true; }

void ServerRelay::release() { held_ = false; }

void ServerRelay::close() {
  // exchange makes a second close, such as the destructor's after an explicit one, return at once.
  if (stopping_.exchange(true)) return;
  // shutdown wakes the acceptor before the join, and the descriptor is closed only after the join,
  // so its number cannot be reused while acceptLoop still polls it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken under the lock and joined outside it; acceptLoop has already ended, so
    // no thread can be added meanwhile.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void ServerRelay::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how long a set stopping_ goes unnoticed.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { relay(client); });
  }
}

// Both directions on one thread; the server's side is not read while held, so its answer waits
// in the kernel's buffers.
void ServerRelay::relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(upstreamPort_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  char buffer[64 * 1024];
  while (!stopping_) {
    const bool held = held_;
    // While held, only the client is polled, with a count of 1, so the server's bytes stay unread
    // while the client's requests still pass through.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held ? 0 : POLLIN), 0}};
    if (::poll(fds, held ? 1 : 2, 50) <= 0) continue;
    bool open = true;
    for (int i = 0; i < (held ? 1 : 2) && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // A got of 0 is an orderly close. A close, a read error or a failed send on either side ends
      // the whole connection.
      open = got > 0 && sendAll(i == 0 ? server : client, buffer, got);
    }
    if (!open) break;
  }
  ::close(server);
  ::close(client);
}

}  // namespace kiv::testsupport
