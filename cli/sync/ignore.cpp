#include "sync/ignore.h"

#include <optional>

#include "base/utf8.h"
#include "sync/naming.h"

namespace kiv::sync {

namespace {

constexpr size_t npos = std::string_view::npos;

// Unicode white space, so that a line copied with a no-break space still trims cleanly.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    UTF8Char c = DecodeUTF8(s, 0);
    if (!c.Valid || !isSpace(c.CodePoint)) break;
    s.remove_prefix(c.Length);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    UTF8Char c = DecodeUTF8(s, start);
    if (!c.Valid || start + c.Length != s.size() || !isSpace(c.CodePoint)) break;
    s.remove_suffix(c.Length);
  }
  return s;
}

// The last element of a path; "." for an empty path.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == npos ? path : path.substr(slash + 1);
}

// Parses the class starting at p[pos] == '[' and tests `c` against it. Returns whether `c` is
// in the class and sets `end` past the closing "]"; nothing when the class is malformed.
// Neither "]" nor "-" may be a range end, as there is no escape character.
std::optional<bool> matchClass(std::string_view p, size_t pos, char32_t c, size_t& end) {
  ++pos;
  bool negated = pos < p.size() && p[pos] == '^';
  if (negated) ++pos;
  bool found = false;
  for (int ranges = 0;; ++ranges) {
    if (pos < p.size() && p[pos] == ']' && ranges > 0) break;
    UTF8Char lo = DecodeUTF8(p, pos);
    if (lo.Length == 0 || p[pos] == '-' || p[pos] == ']') return std::nullopt;
    pos += lo.Length;
    UTF8Char hi = lo;
    if (pos < p.size() && p[pos] == '-') {
      hi = DecodeUTF8(p, ++pos);
      if (hi.Length == 0 || p[pos] == '-' || p[pos] == ']') return std::nullopt;
      pos += hi.Length;
    }
    if (lo.CodePoint <= c && c <= hi.CodePoint) found = true;
  }
  end = pos + 1;
  return found != negated;
}

// Matches one non-star pattern element at p[pi] against the character at s[si]. On success
// advances both positions. A malformed set matches no character, and since a whole-string
// match must get past it, the whole pattern then matches nothing.
bool matchOne(std::string_view p, size_t& pi, std::string_view s, size_t& si) {
  UTF8Char sc = DecodeUTF8(s, si);
  if (p[pi] == '?') {
    if (sc.CodePoint == '/') return false;
    ++pi;
  } else if (p[pi] == '[') {
    size_t end = 0;
    if (!matchClass(p, pi, sc.CodePoint, end).value_or(false)) return false;
    pi = end;
  } else {
    UTF8Char pc = DecodeUTF8(p, pi);
    if (p.substr(pi, pc.Length) != s.substr(si, sc.Length)) return false;
    pi += pc.Length;
  }
  si += sc.Length;
  return true;
}

// Whole-string glob match: "*" is any run without "/", "?" one character but "/", "[...]" a
// set or range. Backtracking to the last star suffices, because no star crosses a "/".
bool globMatch(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, starP = npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = ++pi;
      starS = si;
    } else if (pi < p.size() && matchOne(p, pi, s, si)) {
      continue;
    } else if (starP != npos && s[starS] != '/') {
      starS += DecodeUTF8(s, starS).Length;
      pi = starP;
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool matchPattern(std::string_view pattern, std::string_view path);

// True when some tail of components of `path` (the whole path, then after each "/") matches.
bool anyTailMatches(std::string_view rest, std::string_view path) {
  for (size_t start = 0;;) {
    if (matchPattern(rest, path.substr(start))) return true;
    size_t slash = path.find('/', start);
    if (slash == npos) return false;
    start = slash + 1;
  }
}

bool matchDoublestar(std::string_view pattern, std::string_view path) {
  if (pattern.size() >= 3 && pattern.starts_with("**/")) {
    return anyTailMatches(pattern.substr(3), path);
  }
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 3);
    return path == prefix || (path.starts_with(prefix) && path.substr(prefix.size(), 1) == "/");
  }
  size_t i = pattern.find("/**/");
  if (i == npos) return false;
  std::string_view prefix = pattern.substr(0, i);
  bool under = path.starts_with(prefix) && path.substr(i, 1) == "/";
  if (!under && path != prefix) return false;
  std::string_view remaining = path.substr(i);
  if (remaining.starts_with('/')) remaining.remove_prefix(1);
  return anyTailMatches(pattern.substr(i + 4), remaining);
}

bool matchPattern(std::string_view pattern, std::string_view path) {
  if (pattern.find("**") != npos) return matchDoublestar(pattern, path);
  if (pattern.find('/') == npos) return globMatch(pattern, baseName(path));
  return globMatch(pattern, path);
}

}  // namespace

bool IgnoreMatcher::match(std::string_view path, bool isDir) const {
  std::string normalized = NormalizePath(path);
  bool ignored = false;
  for (const ignorePattern& p : patterns_) {
    if (p.dirOnly && !isDir) continue;
    if (matchPattern(p.pattern, normalized)) ignored = !p.negated;
  }
  return ignored;
}

IgnoreMatcher NewIgnoreMatcher(const std::vector<std::string>& lines) {
  std::vector<IgnoreMatcher::ignorePattern> patterns;
  for (const std::string& line : lines) {
    std::string_view text = trimSpace(line);
    if (text.empty() || text.starts_with('#')) continue;
    IgnoreMatcher::ignorePattern p;
    if (text.starts_with('!')) {
      p.negated = true;
      text.remove_prefix(1);
    }
    if (text.ends_with('/')) {
      p.dirOnly = true;
      text.remove_suffix(1);
    }
    // Normalizing once here is the same as normalizing before every match.
    p.pattern = NormalizePath(text);
    patterns.push_back(std::move(p));
  }
  return IgnoreMatcher(std::move(patterns));
}

}  // namespace kiv::sync
