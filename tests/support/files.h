// Temporary directories and whole-file helpers for tests. A failure here is a failure of the
// test's set-up, so it throws: GoogleTest reports the exception as a failed test.
#pragma once

#include <string>
#include <string_view>

namespace kiv::testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kiv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the file's content with `bytes`, creating missing parent directories.
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// The permission bits (07777) of `path`, or 0xffff when it cannot be stat-ed.
unsigned FileMode(const std::string& path);

}  // namespace kiv::testsupport
