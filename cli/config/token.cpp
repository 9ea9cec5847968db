#include "config/token.h"

#include "base/fs.h"
#include "config/store.h"

namespace kiv::config {

namespace {

constexpr char kTokenFile[] = "auth_token";
constexpr char kWhitespace[] = " \t\n\v\f\r";

std::string trimSpace(const std::string& s) {
  size_t begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(kWhitespace);
  return s.substr(begin, end - begin + 1);
}

Result<std::string> tokenPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return *dir + "/" + kTokenFile;
}

}  // namespace

Result<std::string> LoadToken() {
  auto path = tokenPath();
  if (!path) return path;
  auto text = ReadFile(*path);
  if (!text) {
    if (text.error().IsNotExist()) return std::string();
    return Fail(text.error());
  }
  return trimSpace(*text);
}

Status SaveToken(std::string_view token) {
  auto dir = ensureConfigDir();
  if (!dir) return Fail(dir.error());
  return writeFileAtomic(*dir + "/" + kTokenFile, token, 0600);
}

Status ClearToken() {
  auto path = tokenPath();
  if (!path) return Fail(path.error());
  return removeIfExists(*path);
}

}  // namespace kiv::config
