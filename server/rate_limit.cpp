#include "server/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "server/http_util.h"

namespace kiv::server {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The address in one written form: an IPv4 address mapped into IPv6 (as a dual-stack socket
// reports IPv4 peers) as plain IPv4, IPv6 in its canonical text; anything else unchanged.
std::string canonical(const std::string& addr) {
  unsigned char v6[16];
  if (inet_pton(AF_INET6, addr.c_str(), v6) != 1) return addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN];
  if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, v6 + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, v6, text, sizeof text);
  }
  return text;
}

}  // namespace

std::string AddressKey(const std::string& addr) {
  const std::string plain = canonical(addr);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, plain.c_str(), v6) != 1) return plain;  // IPv4, or not an address
  std::memset(v6 + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, v6, text, sizeof text);
  return std::string(text) + "/64";
}

RateLimiter::RateLimiter(int limit, std::chrono::seconds window, size_t maxKeys)
    : limit_(limit), window_(window), maxKeys_(std::max<size_t>(maxKeys, 1)) {}

int64_t RateLimiter::secondsLeft(const Entry& e, Clock::time_point now) const {
  auto left = e.start + window_ - now;
  auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  return std::max<int64_t>(secs, 1);
}

void RateLimiter::expire(Clock::time_point now) {
  while (!order_.empty()) {
    auto& [key, start] = order_.front();
    auto it = entries_.find(key);
    bool live = it != entries_.end() && it->second.start == start;
    if (live && start + window_ > now && entries_.size() < maxKeys_) break;
    if (live) entries_.erase(it);
    order_.pop_front();
  }
}

int64_t RateLimiter::Hit(const std::string& key, Clock::time_point now) {
  if (limit_ <= 0) return 0;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.start + window_ > now) {
    if (it->second.count >= limit_) return secondsLeft(it->second, now);
    ++it->second.count;
    return 0;
  }
  if (it != entries_.end()) entries_.erase(it);
  // Also makes room for the new key: expire() stops only below maxKeys_.
  expire(now);
  entries_[key] = Entry{now, 1};
  order_.emplace_back(key, now);
  return 0;
}

int64_t RateLimiter::Check(const std::string& key, Clock::time_point now) {
  if (limit_ <= 0) return 0;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.start + window_ <= now) return 0;
  return it->second.count >= limit_ ? secondsLeft(it->second, now) : 0;
}

size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool IsIPAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

RateLimits::RateLimits(RateLimitOptions opts)
    : opts_(std::move(opts)),
      email_(opts_.MagicLinksPerEmail, std::chrono::minutes(15)),
      address_(opts_.MagicLinksPerAddress, std::chrono::minutes(10)),
      failed_(opts_.FailedTokensPerAddress, std::chrono::minutes(1)) {
  for (auto& p : opts_.TrustedProxies) p = canonical(p);
}

bool RateLimits::TrustsProxy(const std::string& addr) const {
  return std::ranges::find(opts_.TrustedProxies, canonical(addr)) != opts_.TrustedProxies.end();
}

std::string RateLimits::ClientAddress(const httplib::Request& req) const {
  std::string addr = req.remote_addr;
  if (TrustsProxy(addr)) {
    // Each proxy appends the address it got the request from; read from the right and stop at
    // the first one no trusted proxy vouches for. Anything further left is the client's say.
    // Every X-Forwarded-For header counts, in order, as one list.
    std::vector<std::string> hops;
    size_t n = req.get_header_value_count("X-Forwarded-For");
    for (size_t i = 0; i < n; ++i) {
      std::string v = req.get_header_value("X-Forwarded-For", i);
      size_t from = 0;
      for (;;) {
        size_t comma = v.find(',', from);
        std::string hop = trim(std::string_view(v).substr(from, comma - from));
        if (!hop.empty()) hops.push_back(hop);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      addr = *it;
      if (!TrustsProxy(addr)) break;
    }
  }
  return AddressKey(addr);
}

void SendTooManyRequests(httplib::Response& res, int64_t retryAfter) {
  SendError(res, 429, "too many requests; try again in " + std::to_string(retryAfter) + " seconds");
  res.set_header("Retry-After", std::to_string(retryAfter));
}

}  // namespace kiv::server
