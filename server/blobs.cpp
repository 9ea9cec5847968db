#include "server/blobs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "server/rules.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

// Incoming chunks are small; writing in larger pieces keeps the system call count down.
constexpr size_t kWriteBuffer = 256 * 1024;

Status makeDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(Error::FromErrno("create directory " + path, ec.value()));
  return {};
}

}  // namespace

FdContentReader::~FdContentReader() { close(fd_); }

Result<size_t> FdContentReader::ReadAt(int64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t got = pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Error::FromErrno("read " + path_, errno));
  }
}

BlobWriter::BlobWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buf_.reserve(kWriteBuffer);
}

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) close(fd_);
  // A file renamed into a blob directory is gone from here; any other copy is dropped.
  unlink(path_.c_str());
}

Status BlobWriter::flush() {
  auto st = WriteAll(fd_, buf_, path_);
  buf_.clear();
  return st;
}

Status BlobWriter::Write(const char* data, size_t n) {
  hash_.Update(data, n);
  size_ += static_cast<int64_t>(n);
  if (buf_.size() + n > kWriteBuffer) {
    if (auto st = flush(); !st) return st;
    if (n >= kWriteBuffer) return WriteAll(fd_, std::string_view(data, n), path_);
  }
  buf_.append(data, n);
  return {};
}

Result<std::string> BlobWriter::Finish() {
  if (auto st = flush(); !st) return Fail(st.error());
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Fail(Error::FromErrno("close " + path_, errno));
  return hash_.HexDigest();
}

SpoolDir::~SpoolDir() {
  if (lock_ >= 0) close(lock_);
}

Status SpoolDir::Init() {
  std::error_code ec;
  if (!shared_) {
    fs::remove_all(dir_, ec);
    if (ec) return Fail(Error::FromErrno("clean " + dir_, ec.value()));
    return makeDir(dir_);
  }
  if (auto st = makeDir(dir_); !st) return st;
  // A directory whose lock can be taken belongs to a process that has ended. Directories only
  // appear under their final name with their lock held, so a starting process is never taken
  // for an ended one ("." names are still being set up).
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->path().filename().string().starts_with(".")) continue;
    if (it->is_directory()) {
      int fd = open((path + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(path, ec);
      if (fd >= 0) close(fd);
    } else {
      fs::remove(path, ec);
    }
    if (ec) return Fail(Error::FromErrno("clean " + path, ec.value()));
  }
  if (ec) return Fail(Error::FromErrno("list " + dir_, ec.value()));
  const std::string name = RandomSuffix(16);
  const std::string building = dir_ + "/." + name;
  if (auto st = makeDir(building); !st) return st;
  lock_ = open((building + "/.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    return Fail(Error::FromErrno("lock " + building, errno));
  }
  own_ = dir_ + "/" + name;
  if (rename(building.c_str(), own_.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + building, errno));
  }
  return {};
}

Result<std::unique_ptr<BlobWriter>> SpoolDir::Create() {
  std::string path = own_ + "/" + RandomSuffix(24);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("create " + path, errno));
  return std::make_unique<BlobWriter>(fd, std::move(path));
}

BlobDir::BlobDir(std::string dataDir, bool shared)
    : root_(std::move(dataDir) + "/blobs"), spool_(root_ + "/tmp", shared) {}

std::string BlobDir::PathFor(const std::string& sha) const {
  return root_ + "/" + sha.substr(0, 2) + "/" + sha;
}

std::vector<std::string> BlobDir::SyncPaths(const std::string& sha) const {
  return {PathFor(sha), root_ + "/" + sha.substr(0, 2), root_};
}

Status BlobDir::Init() { return spool_.Init(); }

Result<std::unique_ptr<BlobWriter>> BlobDir::Create() { return spool_.Create(); }

Status BlobDir::Place(BlobWriter& w, const std::string& sha) {
  if (w.Placed()) return {};
  const std::string dest = PathFor(sha);
  // Never over an existing blob: it holds the same bytes, and may be on disk where the new copy
  // is not yet. One call both checks and places; the directory is made on first use.
  for (bool retried = false;; retried = true) {
    int rc = renameat2(AT_FDCWD, w.Path().c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without no-replace renames
      struct stat st;
      if (stat(dest.c_str(), &st) == 0) return {};
      rc = rename(w.Path().c_str(), dest.c_str());
    }
    if (rc == 0) {
      w.MarkPlaced();
      return {};
    }
    if (errno == EEXIST) return {};  // same content already stored
    if (errno != ENOENT || retried) {
      return Fail(Error::FromErrno("rename " + w.Path() + " to " + dest, errno));
    }
    if (auto made = makeDir(root_ + "/" + sha.substr(0, 2)); !made) return made;
  }
}

Result<std::unique_ptr<ContentReader>> BlobDir::Open(const std::string& sha) const {
  std::string path = PathFor(sha);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return std::unique_ptr<ContentReader>(new FdContentReader(fd, std::move(path)));
}

Status BlobDir::Remove(const std::string& sha) {
  std::string path = PathFor(sha);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove " + path, errno));
  }
  return {};
}

Result<std::vector<std::string>> BlobDir::List() const {
  std::vector<std::string> out;
  std::error_code ec;
  // Blobs live only in the two-letter fan-out directories. tmp/ is left alone: in a shared
  // directory other processes create and rename their own directories there as they start.
  for (auto top = fs::directory_iterator(root_, ec); !ec && top != fs::end(top);
       top.increment(ec)) {
    const std::string fan = top->path().filename().string();
    if (fan.size() != 2 || !IsSHA256Hex(fan + std::string(62, '0')) || !top->is_directory()) {
      continue;
    }
    std::error_code inner;
    for (auto it = fs::directory_iterator(top->path(), inner); !inner && it != fs::end(it);
         it.increment(inner)) {
      std::string name = it->path().filename().string();
      if (IsSHA256Hex(name) && name.starts_with(fan) && it->is_regular_file()) {
        out.push_back(std::move(name));
      }
    }
    if (inner) return Fail(Error::FromErrno("list " + top->path().string(), inner.value()));
  }
  if (ec) return Fail(Error::FromErrno("list " + root_, ec.value()));
  return out;
}

bool BlobDir::Holds(const std::string& sha, int64_t size) const {
  int fd = open(PathFor(sha).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  SHA256Stream hash;
  std::string buf(kWriteBuffer, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0 && total == size && hash.HexDigest() == sha;
    }
    hash.Update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
}

}  // namespace kiv::server
