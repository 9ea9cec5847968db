// The folder settings file "_kiv.yml": profile text, ignore patterns and per-file push metadata.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::config {

// One entry of `files`. Absent (or null) is kept apart from an empty caption or a zero sort.
struct FileConfig {
  std::optional<std::string> Caption;  // "caption"
  std::optional<double> Sort;          // "sort"
};

struct KivConfig {
  std::optional<std::string> DisplayName;   // "display_name"
  std::optional<std::string> Bio;           // "bio"
  std::vector<std::string> Links;           // "links"
  std::vector<std::string> Ignore;          // "ignore"
  std::map<std::string, FileConfig> Files;  // "files", keyed by manifest path
};

// Decodes YAML. Unknown keys are ignored; a syntax error or a known key holding the wrong kind
// of value fails the whole parse. Empty input gives an empty record.
Result<KivConfig> ParseKivConfig(std::string_view bytes);
// Reads the whole file and parses it; a missing file is an error like any other.
Result<KivConfig> LoadKivConfig(const std::string& path);

}  // namespace kiv::config
