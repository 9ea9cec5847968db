// The per-user configuration directory and its "config.json".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::config {

// "$XDG_CONFIG_HOME/kiv", or "$HOME/.config/kiv" when XDG_CONFIG_HOME is unset or empty.
Result<std::string> ConfigDir();

struct CLIConfig {
  std::string ServerURL;   // "server_url"
  std::string FolderPath;  // "folder_path"
  std::string Email;       // "email"
};

// A missing file gives an empty record; unreadable files and invalid JSON are errors.
Result<CLIConfig> LoadCLIConfig(const std::string& dir);
// Creates the directory (0700) when needed and replaces the file atomically (0600).
Status SaveCLIConfig(const std::string& dir, const CLIConfig& cfg);
// Deletes the file; a missing file is fine.
Status ClearCLIConfig(const std::string& dir);
// The same in ConfigDir().
Result<CLIConfig> LoadCLIConfig();
Status SaveCLIConfig(const CLIConfig& cfg);
Status ClearCLIConfig();

// Shared with the token store in this package; not meant for other packages.

// Replaces `path` through a ".tmp-" file in the same directory and a rename, so readers see the
// old or the complete new content, and the file never has looser permissions than `perm`.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t perm);
// unlink(2), treating a missing file as success.
Status removeIfExists(const std::string& path);

}  // namespace kiv::config
