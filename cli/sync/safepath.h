// Checks for paths that come from outside (the server's manifest) before they touch the
// folder: no escaping it, no reaching hidden files or .kiv, no writing through symbolic links.
#pragma once

#include <string>
#include <string_view>

namespace kiv::sync {

// True for a non-empty relative path of "/"-separated components, none of them empty, "." or
// "..", none beginning with ".", and no backslash or NUL anywhere.
bool IsSafeRelativePath(std::string_view path);

// True when IsSafeRelativePath holds and neither the target nor any directory on the way to it
// inside `absFolder` is a symbolic link. Checking stops, safe, at the first missing component
// (it will be created as a real directory); a component that cannot be examined is unsafe.
bool IsSafeLocalTarget(const std::string& absFolder, std::string_view relPath);

}  // namespace kiv::sync
