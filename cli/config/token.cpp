/*
 * Keeps the sign-in token in a file inside a configuration directory. Loading trims surrounding
 * white space and treats a missing file as no token. Saving creates the directory and writes
 * atomically, and clearing accepts an absent file. The overloads without a directory look up
 * ConfigDir() and pass any lookup error through unchanged.
 */
#include "config/token.h"

#include "base/fs.h"
#include "config/store.h"

namespace kiv::config {

namespace {

constexpr char kTokenFile[] = "auth_token";
constexpr char kWhitespace[] = " \t\n\v\f\r";

// A string that is empty or all white space makes find_first_not_of return npos and gives "".
// Otherwise it keeps the span from the first to the last non-space character: "  ab \n" gives
// begin 2, end 3, length 2, "ab".
std::string trimSpace(const std::string& s) {
  size_t begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(kWhitespace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

Result<std::string> LoadToken(const std::string& dir) {
  auto text = ReadFile(dir + "/" + kTokenFile);
  if (!text) {
    // Only a not-exist error becomes the empty token. Any other read failure, such as the path
    // being a directory, is returned as an error.
    if (text.error().IsNotExist()) return std::string();
    return Fail(text.error());
  }
  return trimSpace(*text);
}

Status SaveToken(const std::string& dir, std::string_view token) {
  if (auto s = MkdirAll(dir, 0700); !s) return Fail(s.error());
  return writeFileAtomic(dir + "/" + kTokenFile, token, 0600);
}

Status ClearToken(const std::string& dir) { return removeIfExists(dir + "/" + kTokenFile); }

Result<std::string> LoadToken() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return LoadToken(*dir);
}

Status SaveToken(std::string_view token) {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return SaveToken(*dir, token);
}

Status ClearToken() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return ClearToken(*dir);
}

}  // namespace kiv::config
