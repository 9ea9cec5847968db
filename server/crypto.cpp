/*
 * hex writes bytes as lowercase digit pairs, and randomHex fills a 64-byte stack buffer from
 * OpenSSL's RAND_bytes. RandomToken and RandomID draw 32 and 16 bytes through it. SHA256Stream
 * holds an EVP digest context behind Impl, so its header needs no OpenSSL include.
 */
#include "server/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kiv::server {
namespace {

std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, then low: byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

Result<std::string> randomHex(size_t bytes) {
  unsigned char buf[64];
  // Larger requests fail before the int cast and before overrunning buf; the callers' 32 and 16
  // fit.
  if (bytes > sizeof buf || RAND_bytes(buf, static_cast<int>(bytes)) != 1) {
    return Fail("random source failed");
  }
  return hex(buf, bytes);
}

}  // namespace

Result<std::string> RandomToken() { return randomHex(32); }

Result<std::string> RandomID(std::string_view prefix) {
  auto r = randomHex(16);
  if (!r) return r;
  return std::string(prefix) + *r;
}

std::string SHA256Hex(std::string_view data) {
  SHA256Stream s;
  s.Update(data.data(), data.size());
  return s.HexDigest();
}

struct SHA256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256Stream::SHA256Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Update(const char* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string SHA256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 len comes back as 32, giving 64 hex digits.
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  return hex(digest, len);
}

}  // namespace kiv::server
