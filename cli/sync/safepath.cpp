#include "sync/safepath.h"

#include <sys/stat.h>

#include <cerrno>

namespace kiv::sync {

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (;;) {
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    // Also rejects "." and "..", and a leading "/" as an empty first component.
    if (component.empty() || component.starts_with('.')) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool IsSafeLocalTarget(const std::string& absFolder, std::string_view relPath) {
  if (!IsSafeRelativePath(relPath)) return false;
  size_t end = 0;
  for (;;) {
    end = relPath.find('/', end);
    std::string prefix = absFolder + "/" + std::string(relPath.substr(0, end));
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) {
      // Missing, or under a regular file: nothing there to follow, and creating it later
      // either makes a real directory or fails.
      return errno == ENOENT || errno == ENOTDIR;
    }
    if (S_ISLNK(st.st_mode)) return false;
    if (end == std::string_view::npos) return true;
    ++end;
  }
}

}  // namespace kiv::sync
