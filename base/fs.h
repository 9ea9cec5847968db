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

// Text appended to `Text()` goes to an open descriptor about a mebibyte at a time, so a big
// file's whole text is never in memory. After the first failed write nothing more is written and
// Finish() returns that failure.
class PieceWriter {
 public:
  PieceWriter(int fd, std::string pathForErrors);
  std::string& Text() { return text_; }
  // Call after each record: writes what has gathered once it is a piece's worth.
  void Next();
  // Writes the rest; the descriptor stays open.
  Status Finish();

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  int fd_;
  std::string path_;
  std::string text_;
  Status written_;
};

// Creates `dir` and its missing parents with exactly `mode` (chmod-ed, so the umask cannot
// loosen it). Directories that already exist are left as they are.
Status MkdirAll(const std::string& dir, unsigned mode);

// Random lowercase alphanumerics for temporary names.
std::string RandomSuffix(size_t n);

}  // namespace kiv
