#include "cmd/login_input.h"

#include <optional>

namespace kiv::cmd {

namespace {

// Returns 0–15 for a hex digit of either case and -1 otherwise; unescapeQuery treats -1 as a bad
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, "%XX" a byte; a bad escape spoils the pair.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the '%': "%4" at the end fails, while "%41" gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%2F" gives 2*16+15 = 47, the byte '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Empty or all-blank input yields an empty string.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string ParseTokenFromInput(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::string(text);
  size_t q = text.find('?');
  if (q == std::string_view::npos) return std::string(text);
  std::string_view query = text.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without a further '&' the rest of the query is taken and the loop ends after this pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // Matching uses the decoded key, so "tok%65n" matches too; keys with bad escapes are skipped.
    if (!key || *key != "token") continue;
    auto value = unescapeQuery(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // Only the first value counts, even when it is empty or malformed.
    if (value && !value->empty()) return *value;
    return std::string(text);
  }
  return std::string(text);
}

}  // namespace kiv::cmd
