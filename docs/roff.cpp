/*
 * Turns plain text into roff for the man macros. Escape handles backslashes, minus signs,
 * non-ASCII characters and a leading "." or "'". The other functions wrap Escape in font changes
 * or requests, and the request builders end each line with a newline so their outputs can simply
 * be concatenated.
 */
#include "roff.h"

#include <fmt/format.h>

#include <cstdint>

namespace kiv::docs {

namespace {

// The code point of the UTF-8 sequence at text[i], and its length; a stray byte stands for
// itself.
std::pair<uint32_t, size_t> decode(std::string_view text, size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone, and continuation bytes are not checked. For "é" (C3
  // A9): len 2, cp = 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  // An ASCII byte, a stray continuation byte, or a sequence cut off by the end of text is returned
  // as itself with length 1.
  if (len == 1 || i + len > text.size()) return {byte, 1};
  uint32_t cp = byte & (0x7F >> len);
  for (size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, len};
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < text.size();) {
    char ch = text[i];
    // The zero-width "\&" keeps a line beginning with "." or "'" from being read as a request.
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    lineStart = ch == '\n';
    if (static_cast<unsigned char>(ch) >= 0x80) {
      auto [cp, len] = decode(text, i);
      // This is groff's Unicode escape with at least four hex digits, so "é" becomes \[u00E9].
      out += fmt::format("\\[u{:04X}]", cp);
      i += len;
      continue;
    }
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
    ++i;
  }
  return out;
}

std::string Bold(std::string_view text) { return "\\fB" + Escape(text) + "\\fR"; }

std::string Italic(std::string_view text) { return "\\fI" + Escape(text) + "\\fR"; }

std::string TitleHeader(std::string_view name, std::string_view section, std::string_view source,
                        std::string_view manual) {
  // The empty third field is the date. The .nh request turns hyphenation off and .ad l sets left
  // adjustment.
  return fmt::format(".TH \"{}\" \"{}\" \"\" \"{}\" \"{}\"\n.nh\n.ad l\n", Escape(name), section,
                     Escape(source), Escape(manual));
}

std::string Section(std::string_view title) { return ".SH " + Escape(title) + "\n"; }

std::string Subsection(std::string_view title) { return ".SS " + Escape(title) + "\n"; }

// Each line after the first is preceded by .br. "a\nb" gives "a\n.br\nb\n". Empty text still gives
// one empty line, because the loop runs while start <= size.
std::string Lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (start != 0) out += ".br\n";
    out += Escape(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

std::string Paragraph(std::string_view text) { return ".PP\n" + Lines(text); }

std::string Entry(std::string_view tag, std::string_view text) {
  // Only `text` is escaped, because the tag is already roff.
  return fmt::format(".TP\n{}\n{}\n", tag, Escape(text));
}

}  // namespace kiv::docs
