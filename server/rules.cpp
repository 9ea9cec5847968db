/*
 * Checks and normalises the strings that users supply and the server stores or routes by: file
 * paths, repo slugs, usernames, e-mail addresses and SHA-256 digests. It also maps Visibility to
 * and from its text. The functions keep no state and work on bytes, treating only ASCII letters
 * and digits as letters. DeriveSlug caps a slug at 48 bytes so that SlugCandidate can add a "-n"
 * suffix within 64. EffectiveVisibility lets path components override a file's stored visibility.
 */
#include "server/rules.h"

#include <algorithm>
#include <cctype>

#include "base/enum_text.h"
#include "base/utf8.h"

namespace kiv::server {
namespace {

// This one table drives both ToString and VisibilityFromString, so these three texts are the only
// visibilities that push metadata accepts.
constexpr EnumTexts<Visibility, 3> kVisibilityTexts = {{
    {Visibility::kPublic, "public"},
    {Visibility::kPrivate, "private"},
    {Visibility::kUnlisted, "unlisted"},
}};

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidatePath(std::string_view path) {
  if (path.empty()) return Fail("path is empty");
  if (path.size() > 1024) return Fail("path is longer than 1024 bytes");
  if (path.find('\0') != std::string_view::npos) return Fail("path contains a NUL byte");
  if (path.find('\\') != std::string_view::npos) return Fail("path contains a backslash");
  if (!IsValidUTF8(path)) return Fail("path is not valid UTF-8");
  if (path.front() == '/') return Fail("path starts with /");
  size_t start = 0;
  // The test uses <= so that a trailing slash yields one last empty component: for "a/", end is 1,
  // start becomes 2, and substr(2, 0) is "", which fails. "a//b" fails the same way.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty()) return Fail("path has an empty component");
    if (part == "." || part == "..") return Fail("path has a . or .. component");
    start = end + 1;
  }
  return {};
}

bool IsValidSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  if (slug.front() == '-' || slug.back() == '-') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Runs of other bytes collapse to one dash. Leading ones add nothing, because pendingDash is set
// only once out has content. Non-ASCII UTF-8 bytes count as separators: "Café Trip" gives
// "caf-trip".
std::string DeriveSlug(std::string_view displayName) {
  std::string out;
  bool pendingDash = false;
  for (char c : displayName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!isLowerAlnum(c)) {
      pendingDash = !out.empty();
      continue;
    }
    if (pendingDash) out += '-';
    pendingDash = false;
    out += c;
    if (out.size() >= 48) break;  // leaves room for a "-n" suffix
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "repo" : out;
}

// For n of 1 or less the base is returned unchanged. Otherwise the base is cut so that base plus
// suffix fits 64 bytes: a 64-byte base with n = 2 keeps 62 bytes, then "-2". A dash left at the
// cut is dropped, so no "--" forms.
std::string SlugCandidate(std::string_view base, int n) {
  if (n <= 1) return std::string(base);
  std::string suffix = "-" + std::to_string(n);
  std::string head(base.substr(0, 64 - std::min<size_t>(suffix.size(), 64)));
  while (!head.empty() && head.back() == '-') head.pop_back();
  return head + suffix;
}

// For example, "a_b-c" passes, while "ab", "_abc" and "a-_b" fail.
bool IsValidUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  auto sep = [](char c) { return c == '-' || c == '_'; };
  if (sep(name.front()) || sep(name.back())) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isLowerAlnum(name[i]) && !sep(name[i])) return false;
    if (i > 0 && sep(name[i]) && sep(name[i - 1])) return false;
  }
  return true;
}

// Light check only: exactly one @ with text on both sides, valid UTF-8, and no space, control
// byte, < > or ". The domain is not checked further.
bool IsValidEmail(std::string_view email) {
  if (email.size() < 3 || email.size() > 254) return false;
  size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size()) return false;
  if (email.find('@', at + 1) != std::string_view::npos) return false;
  if (!IsValidUTF8(email)) return false;
  return std::none_of(email.begin(), email.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '"';
  });
}

// Lowercases the whole address, local part included, and leaves non-ASCII bytes as they are.
std::string NormalizeEmail(std::string_view email) {
  std::string out(email);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view ToString(Visibility v) { return TextOf(kVisibilityTexts, v); }
std::optional<Visibility> VisibilityFromString(std::string_view text) {
  return ValueOf(kVisibilityTexts, text);
}

// A component starting with '_' forces private whatever was stored. One starting with '~' turns
// public into unlisted and leaves the other visibilities alone. For example, "trips/_draft/a.jpg"
// is private, and "~old/a.jpg" stored public is unlisted.
Visibility EffectiveVisibility(std::string_view path, Visibility stored) {
  bool tilde = false;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    if (path[start] == '_') return Visibility::kPrivate;
    if (path[start] == '~') tilde = true;
    start = end + 1;
  }
  if (stored == Visibility::kPublic && tilde) return Visibility::kUnlisted;
  return stored;
}

bool IsSHA256Hex(std::string_view s) {
  // A character that is a lowercase letter or digit and also no greater than 'f' can only be 0-9
  // or a-f, so uppercase hex is refused.
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) && c <= 'f'; });
}

// Unreserved characters and those in keep pass through; every other byte becomes %XX in uppercase
// hex. For example, "a b/é" with keep "/" becomes "a%20b/%C3%A9".
std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace kiv::server
