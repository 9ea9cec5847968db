// Small file helpers shared by the modules that own files.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv {

// Reads the whole file. Errors read like "open PATH: No such file or directory" and keep the
// errno, so IsNotExist() works on them.
Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to the open descriptor, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data, const std::string& pathForErrors);

// Creates `dir` and its missing parents with exactly `mode` (chmod-ed, so the umask cannot
// loosen it). Directories that already exist are left as they are.
Status MkdirAll(const std::string& dir, unsigned mode);

// Random lowercase alphanumerics for temporary names.
std::string RandomSuffix(size_t n);

}  // namespace kiv
