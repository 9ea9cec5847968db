// Rules on relative paths: which files take part in syncing, how visible a pushed file is on
// the server, and the "_" names local files are moved aside to in a conflict.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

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

// How many names ConflictRenamePath tries before giving up.
inline constexpr int kMaxConflictCandidates = 10000;

// A free name in the same directory for moving `relPath` aside: "_" + stem + extension, then
// "_stem (2).ext", "_stem (3).ext"... (the extension is the last component from its last ".").
// A name counts as free only when lstat says it does not exist. Fails after `maxCandidates`
// names ("no free name for PATH") or at the first other lstat error.
// Names in `reserved` count as taken too: the caller passes the paths the server holds, so
// that a file moved aside never takes a name that a download of the same run then overwrites.
Result<std::string> ConflictRenamePath(const std::string& absFolder, std::string_view relPath,
                                       int maxCandidates = kMaxConflictCandidates,
                                       const std::set<std::string>& reserved = {});

// Moves the local file at `relPath` to its ConflictRenamePath name and returns the new relative
// path. The error's message is the warning to show: "Could not create directory for NEW: ..."
// or "Could not rename OLD: ..." (also for a path through a symbolic link: "unsafe path").
Result<std::string> MoveAside(const std::string& absFolder, const std::string& relPath,
                              const std::set<std::string>& reserved = {});

}  // namespace kiv::sync
