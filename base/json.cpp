/*
 * Wraps nlohmann/json so that parse errors become Error values and dumps replace invalid UTF-8.
 * Adds two text-level helpers: a fast string encoder that must match the dump byte for byte, and a
 * pass over encoded output that escapes characters that are unsafe in HTML.
 */
#include "base/json.h"

#include "base/utf8.h"

namespace kiv {

namespace {

template <class J>
Result<J> parse(std::string_view text) {
  try {
    // J::parse throws on malformed text, and the catch turns the exception's message into the
    // failure.
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

template <class J>
std::string dump(const J& v, int indent) {
  // With ensure_ascii false, valid UTF-8 is written unchanged; the replace handler puts U+FFFD in
  // place of invalid sequences instead of throwing.
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return parse<OrderedJson>(text); }

std::string DumpJSON(const OrderedJson& v, int indent) { return dump(v, indent); }
std::string DumpJSON(const Json& v, int indent) { return dump(v, indent); }

void AppendJSONString(std::string& out, std::string_view s) {
  bool ascii = true;
  // An all-ASCII string is valid UTF-8, so the validation below runs only when some byte is 0x80
  // or above.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && !IsValidUTF8(s)) {
    // The replacement of invalid bytes is the encoder's own; rare enough to hand it over.
    out += dump(Json(std::string(s)), -1);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than the quote and the backslash, are copied unchanged in runs,
    // including 0x7f and multibyte UTF-8, as the encoder leaves them.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The run before this byte is copied before its escape is written.
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

std::string HTMLSafeJSON(std::string encoded) {
  std::string out;
  // The output is at least as long as the input; each escape adds to that.
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
               (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
      // Both separators start with the same two bytes and differ only in the third; i skips the
      // two bytes after the first.
      out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kiv
