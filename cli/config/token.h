// The sign-in token, kept as "auth_token" in the configuration directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::config {

// The saved token in configuration directory `dir`, without surrounding white space; ""
// (no error) when there is none.
Result<std::string> LoadToken(const std::string& dir);
// Writes the token bytes atomically with mode 0600, creating the directory (0700) if needed.
Status SaveToken(const std::string& dir, std::string_view token);
// Deletes the token file; a missing file is fine.
Status ClearToken(const std::string& dir);
// The same in ConfigDir().
Result<std::string> LoadToken();
Status SaveToken(std::string_view token);
Status ClearToken();

}  // namespace kiv::config
