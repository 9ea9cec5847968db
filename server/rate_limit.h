// Request rate limits: fixed-window counters per key (a client address, an e-mail address),
// kept in this process's memory. Several servers sharing one database each limit on their own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kiv::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `limit` events per key in each `window`; a limit of 0 lets everything through.
  // Holds at most `maxKeys` keys: expired ones go first, then the oldest windows, so a flood
  // of distinct keys costs bounded memory (and can only reset other keys' counts early).
  RateLimiter(int limit, std::chrono::seconds window, size_t maxKeys = 100000);

  // Counts one event for `key`. Returns 0 when it is allowed, else the whole seconds (at least
  // 1) until the key's window ends; a refused event is not counted.
  int64_t Hit(const std::string& key, Clock::time_point now = Clock::now());
  // Like Hit, but only looks: the seconds until `key` may act again, 0 when it may now.
  int64_t Check(const std::string& key, Clock::time_point now = Clock::now());

  size_t Size() const;

 private:
  struct Entry {
    Clock::time_point start;
    int count = 0;
  };
  void expire(Clock::time_point now);
  int64_t secondsLeft(const Entry& e, Clock::time_point now) const;

  int limit_;
  Clock::duration window_;
  size_t maxKeys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Windows in the order they started; a record whose key has started a newer window since is
  // stale and skipped.
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

// How many requests the server takes, and whom it believes about client addresses.
struct RateLimitOptions {
  int MagicLinksPerEmail = 5;       // per 15 minutes
  int MagicLinksPerAddress = 30;    // per 10 minutes
  int FailedTokensPerAddress = 30;  // per minute
  // Proxies whose X-Forwarded-For names the client; nobody's by default.
  std::vector<std::string> TrustedProxies;
};

class RateLimits {
 public:
  explicit RateLimits(RateLimitOptions opts);

  // The address the request came from: the peer, or behind a trusted proxy the last address in
  // X-Forwarded-For that is not itself a trusted proxy.
  std::string ClientAddress(const httplib::Request& req) const;

  // Whether `addr` is one of the trusted proxies.
  bool TrustsProxy(const std::string& addr) const;

  RateLimiter& MagicLinkEmail() { return email_; }
  RateLimiter& MagicLinkAddress() { return address_; }
  RateLimiter& FailedTokens() { return failed_; }

 private:
  RateLimitOptions opts_;
  RateLimiter email_;
  RateLimiter address_;
  RateLimiter failed_;
};

// The key an address is limited under. One IPv6 host usually holds a whole /64, so that is
// what counts as one address; an IPv4 address mapped into IPv6 counts as itself.
std::string AddressKey(const std::string& addr);

// Whether `text` is an IPv4 or IPv6 address.
bool IsIPAddress(const std::string& text);

// Answers 429 with Retry-After.
void SendTooManyRequests(httplib::Response& res, int64_t retryAfter);

}  // namespace kiv::server
