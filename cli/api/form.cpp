#include "api/form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv::api {

namespace {

// A file name inside a quoted header parameter: quotes and backslashes escaped, and line
// breaks encoded so that a name can never end the header.
std::string quoteName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Copies the part of `piece` (which starts at `start` in the body) from `offset` on.
size_t copyFrom(const std::string& piece, int64_t start, int64_t offset, char* buf, size_t len) {
  auto off = static_cast<size_t>(offset - start);
  size_t n = std::min(len, piece.size() - off);
  std::memcpy(buf, piece.data() + off, n);
  return n;
}

}  // namespace

Result<std::unique_ptr<FileForm>> FileForm::Open(std::string metadata, const std::string& path,
                                                 std::string boundary) {
  // Non-blocking so that a FIFO fails the regular-file check below instead of hanging here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::unique_ptr<FileForm> f(new FileForm());
  f->fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  f->path_ = path;
  f->fileSize_ = st.st_size;
  f->boundary_ = std::move(boundary);
  std::string name = std::filesystem::path(path).filename().string();
  f->head_ = "--" + f->boundary_ + "\r\n" +
             "Content-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata + "\r\n" +
             "--" + f->boundary_ + "\r\n" +
             "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoteName(name) +
             "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  f->tail_ = "\r\n--" + f->boundary_ + "--\r\n";
  return f;
}

FileForm::~FileForm() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileForm::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

int64_t FileForm::Size() const {
  return static_cast<int64_t>(head_.size()) + fileSize_ + static_cast<int64_t>(tail_.size());
}

Result<size_t> FileForm::ReadAt(int64_t offset, char* buf, size_t len) const {
  // Fills what it can across the pieces, so that a small file's form goes out in one write.
  size_t done = 0;
  while (done < len && offset < Size()) {
    Result<size_t> n = readPiece(offset, buf + done, len - done);
    if (!n) return n;
    done += *n;
    offset += static_cast<int64_t>(*n);
  }
  return done;
}

Result<size_t> FileForm::readPiece(int64_t offset, char* buf, size_t len) const {
  auto headEnd = static_cast<int64_t>(head_.size());
  int64_t fileEnd = headEnd + fileSize_;
  if (offset < headEnd) return copyFrom(head_, 0, offset, buf, len);
  if (offset < fileEnd) return readFile(offset - headEnd, buf, len);
  return copyFrom(tail_, fileEnd, offset, buf, len);
}

Result<size_t> FileForm::readFile(int64_t offset, char* buf, size_t len) const {
  size_t want = std::min(len, static_cast<size_t>(fileSize_ - offset));
  ssize_t n;
  do {
    n = ::pread(fd_, buf, want, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno("read " + path_, errno));
  struct stat st {};
  bool atEnd = offset + n == fileSize_;
  if (n == 0 || (atEnd && fstat(fd_, &st) == 0 && st.st_size != fileSize_)) {
    return Fail("read " + path_ + ": file changed size while being uploaded");
  }
  return static_cast<size_t>(n);
}

}  // namespace kiv::api
