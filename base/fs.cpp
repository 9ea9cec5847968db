/*
 * POSIX file helpers that return Result or Status: whole-file reads, complete writes, buffered
 * piecewise writing, recursive directory creation and random name suffixes. Each system failure
 * becomes a FromErrno error naming the operation and the path, so callers can test its errno.
 * PieceWriter keeps its first failure in written_, and after that Next and Finish skip writing.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace kiv {

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::string out;
  // Room for the whole file and some spare, so the big documents need no regrowth while read
  // and none when a parser wants padding after the text.
  if (struct stat st; fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Spare bytes on top of the size; when fstat fails or the file is not regular, no room is
    // reserved and the string grows as data is read.
    out.reserve(static_cast<size_t>(st.st_size) + 64);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried with the descriptor still open.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      close(fd);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& pathForErrors) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + pathForErrors, errno));
    }
    // A short write leaves the unwritten tail in `data` for the next pass of the loop.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

PieceWriter::PieceWriter(int fd, std::string pathForErrors)
    : fd_(fd), path_(std::move(pathForErrors)) {
  // One piece plus some slack, so a record that runs past kPiece seldom reallocates.
  text_.reserve(kPiece + 4096);
}

void PieceWriter::Next() {
  // Text gathers until it reaches kPiece (1,048,576 bytes); at 1,048,575 bytes Next returns
  // without writing.
  if (text_.size() < kPiece) return;
  // Once written_ holds an error, later text is not written but is still cleared, so memory stays
  // bounded.
  if (written_) written_ = WriteAll(fd_, text_, path_);
  text_.clear();
}

Status PieceWriter::Finish() {
  if (written_) written_ = WriteAll(fd_, text_, path_);
  text_.clear();
  return written_;
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  // An existing path that is not a directory fails with ENOTDIR.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  // Trailing slashes are ignored when finding the parent: for "a/b/" the last non-slash is at 2,
  // the slash before it at 1, so the parent is "a".
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  // A slash at 0 means the parent is the root, which is not created.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(dir.substr(0, slash), mode); !s) return s;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST is accepted when the path is by then a directory.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, err));
  }
  if (chmod(dir.c_str(), mode) != 0) return Fail(Error::FromErrno("chmod " + dir, errno));
  return {};
}

std::string RandomSuffix(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread has its own generator, seeded once.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the terminating NUL, so minus 2 gives 35, the last index of the 36 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(n, ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

}  // namespace kiv
