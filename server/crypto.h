// Hashing and randomness for tokens, identifiers and content addresses (OpenSSL).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::server {

// 256 random bits as 64 lowercase hex digits: magic-link and session tokens.
Result<std::string> RandomToken();
// `prefix` followed by 128 random bits in hex: user, repo and file identifiers.
Result<std::string> RandomID(std::string_view prefix);

// Lowercase hex SHA-256 of `data`. Tokens are only ever stored in this form.
std::string SHA256Hex(std::string_view data);

// SHA-256 over a stream of chunks.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(const char* data, size_t n);
  // Ends the stream; call once.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::server
