// Rules on relative paths: which files take part in syncing and how visible a pushed file is
// on the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::sync {

enum class Visibility { Public, Private, Unlisted };

// "public", "private", "unlisted".
std::string_view ToString(Visibility v);
// The value for one of those exact texts; nothing for any other text.
std::optional<Visibility> VisibilityFromString(std::string_view text);

// The path with every "\" turned into "/".
std::string NormalizePath(std::string_view path);

// True when some non-empty component begins with ".".
bool IsDotfile(std::string_view relPath);
// True when some component begins with "+" (kept free for archives).
bool HasReservedPrefix(std::string_view relPath);
// True when the last component's extension (from its last ".", case ignored) is one the
// server can display.
bool IsDisplayableFile(std::string_view relPath);
// Private when a component begins with "_"; otherwise unlisted when one begins with "~" or the
// file is not displayable; otherwise public.
Visibility FileVisibility(std::string_view relPath);

}  // namespace kiv::sync
