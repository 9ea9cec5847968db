// The folder's ignore patterns: which paths stay out of every manifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::sync {

// Ordered, immutable list of parsed ignore lines; the last matching pattern decides.
class IgnoreMatcher {
 public:
  // True when the file at `path` (relative, "/"-separated) is ignored.
  bool Match(std::string_view path) const { return match(path, false); }
  // True when the directory at `path` is ignored; the walk then does not enter it.
  bool MatchDir(std::string_view path) const { return match(path, true); }

 private:
  struct ignorePattern {
    std::string pattern;  // "\" already turned into "/"
    bool negated = false;
    bool dirOnly = false;
  };

  explicit IgnoreMatcher(std::vector<ignorePattern> patterns) : patterns_(std::move(patterns)) {}
  bool match(std::string_view path, bool isDir) const;

  std::vector<ignorePattern> patterns_;

  friend IgnoreMatcher NewIgnoreMatcher(const std::vector<std::string>& lines);
};

// Parses the lines of the settings file's ignore list. Blank lines and "#" comments are
// skipped; "!" negates a pattern; a trailing "/" limits it to directories. Never fails: a
// malformed pattern simply matches nothing.
IgnoreMatcher NewIgnoreMatcher(const std::vector<std::string>& lines);

}  // namespace kiv::sync
