/*
 * Decodes one UTF-8 character at a byte offset and builds whole-string checking and repair on it.
 * IsValidUTF8 and ToValidUTF8 both walk the string by each decode's Length. That Length is 1 for
 * any invalid byte, so a walk picks up again at the very next byte rather than skipping a whole
 * broken sequence.
 */
#include "base/utf8.h"

namespace kiv {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

UTF8Char DecodeUTF8(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  const UTF8Char invalid{kReplacement, 1, false};
  auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {lead, 1, true};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() - pos < len) return invalid;
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if (!isContinuation(c)) return invalid;
    // Each continuation adds six bits. For the lead 0xE2 followed by 0x82 and 0xAC, cp goes 0x2,
    // then 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // The per-length `min` rejects overlong forms: lead 0xC0 with continuation 0xAF builds cp 0x2F,
  // which is below 0x80 and so invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len, true};
}

bool IsValidUTF8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    UTF8Char c = DecodeUTF8(s, pos);
    if (!c.Valid) return false;
    pos += c.Length;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    UTF8Char c = DecodeUTF8(s, pos);
    if (c.Valid) {
      out.append(s.substr(pos, c.Length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += c.Length;
  }
  return out;
}

}  // namespace kiv
