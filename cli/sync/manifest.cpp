#include "sync/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "base/utf8.h"

namespace kiv::sync {

namespace {

// Large enough that the per-read overhead vanishes next to SHA-256, small enough to stay in L2.
constexpr size_t kHashBufferSize = 256 * 1024;

std::string toHex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size_t{len}, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Streams files through SHA-256 with one digest context and one buffer reused for every file.
class fileHasher {
 public:
  fileHasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free), buf_(new char[kHashBufferSize]) {}

  Result<std::string> hashFile(const std::string& path) {
    // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a pipe since the walk looked at
    // it must neither be followed nor hang the run.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Result<std::string> digest = hashFd(fd, path);
    close(fd);
    return digest;
  }

 private:
  Result<std::string> hashFd(int fd, const std::string& path) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      return Fail("hashing " + path + ": cannot initialise SHA-256");
    }
    for (;;) {
      ssize_t n = read(fd, buf_.get(), kHashBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("read " + path, errno));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx_.get(), buf_.get(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) {
      return Fail("hashing " + path + ": cannot finish SHA-256");
    }
    return toHex(md, len);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::unique_ptr<char[]> buf_;
};

// "2024-05-01T09:30:00.250Z": UTC, truncated (not rounded) to milliseconds.
std::string formatTime(const struct timespec& ts) {
  struct tm tm = {};
  time_t sec = ts.tv_sec;
  gmtime_r(&sec, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000);
}

// A name in a directory with what lstat said of it (StatErr: its errno, 0 when it succeeded).
struct DirEntry {
  std::string Name;
  struct stat St {};
  int StatErr = 0;
};

// The entries of a directory, sorted by name bytes, each stat-ed relative to the open directory
// (no path lookup from the root per file). The directory is closed again before the caller
// descends, so deep trees never hold many descriptors.
Result<std::vector<DirEntry>> readDirEntries(const std::string& absDir) {
  DIR* dir = opendir(absDir.c_str());
  if (dir == nullptr) return Fail(Error::FromErrno("open " + absDir, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") entries.push_back(DirEntry{std::string(name)});
  }
  int err = errno;
  if (err == 0) {
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    for (DirEntry& e : entries) {
      if (fstatat(dirfd(dir), e.Name.c_str(), &e.St, AT_SYMLINK_NOFOLLOW) != 0) e.StatErr = errno;
    }
  }
  closedir(dir);
  if (err != 0) return Fail(Error::FromErrno("readdir " + absDir, err));
  return entries;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

class walker {
 public:
  walker(const IgnoreMatcher* matcher, const WarnFunc& warn, const ManifestOptions& options)
      : matcher_(matcher), warn_(warn), options_(options) {}

  // Visits every name of the directory in order, descending into subdirectories as met.
  void walkDir(const std::string& absDir, const std::string& relDir,
               const std::vector<DirEntry>& entries) {
    for (const DirEntry& e : entries) {
      visit(joinPath(absDir, e.Name), joinPath(relDir, NormalizePath(e.Name)), e);
    }
  }

  std::vector<ManifestEntry> take() { return std::move(entries_); }

 private:
  void warn(const std::string& message) {
    if (warn_) warn_(message);
  }
  void skip(const std::string& rel, const std::string& reason) {
    warn("Skipping " + ToValidUTF8(rel) + reason);
  }
  // File names end up in the index and in events as text; raw bytes would be mangled there.
  bool validName(const std::string& rel, const std::string& name) {
    if (IsValidUTF8(name)) return true;
    skip(rel, ": file name is not valid UTF-8");
    return false;
  }

  void visit(const std::string& abs, const std::string& rel, const DirEntry& entry) {
    const std::string& name = entry.Name;
    const struct stat& st = entry.St;
    if (entry.StatErr != 0) {
      return skip(rel, ": " + Error::FromErrno("lstat " + abs, entry.StatErr).Message());
    }
    if (IsDotfile(rel)) return;
    if (HasReservedPrefix(rel)) {
      return warn("'" + ToValidUTF8(rel) +
                  "' skipped: the '+' prefix is reserved for the upcoming archive feature");
    }
    if (S_ISDIR(st.st_mode)) return visitDir(abs, rel, name);
    if (S_ISLNK(st.st_mode)) return skip(rel, " (symlinks not supported)");
    if (!S_ISREG(st.st_mode)) return;
    if (matcher_ != nullptr && matcher_->Match(rel)) return;
    if (!validName(rel, name)) return;
    if (st.st_size > kMaxFileSize) return skip(rel, " (exceeds 100MB limit)");
    if (!options_.HashContents) {
      entries_.push_back(ManifestEntry{rel, "", static_cast<int64_t>(st.st_size),
                                       formatTime(st.st_mtim), FileVisibility(rel)});
      return;
    }
    FileStamp stamp = StampOf(st);
    if (auto known = reusable(rel, stamp)) {
      std::string digest = (*known)->second.SHA256;
      if (options_.Record != nullptr) {
        options_.Record->insert(options_.Record->end(), options_.Reuse->extract(*known));
      }
      entries_.push_back(ManifestEntry{rel, std::move(digest), static_cast<int64_t>(st.st_size),
                                       formatTime(st.st_mtim), FileVisibility(rel)});
      return;
    }
    Result<std::string> digest = hasher_.hashFile(abs);
    if (!digest) return skip(rel, ": " + digest.error().Message());
    if (options_.Record != nullptr) {
      stamp.SHA256 = *digest;
      options_.Record->insert_or_assign(rel, std::move(stamp));
    }
    entries_.push_back(ManifestEntry{rel, std::move(*digest), static_cast<int64_t>(st.st_size),
                                     formatTime(st.st_mtim), FileVisibility(rel)});
  }

  void visitDir(const std::string& abs, const std::string& rel, const std::string& name) {
    if (matcher_ != nullptr && matcher_->MatchDir(rel)) return;
    if (!validName(rel, name)) return;
    Result<std::vector<DirEntry>> entries = readDirEntries(abs);
    if (!entries) return skip(rel, ": " + entries.error().Message());
    walkDir(abs, rel, *entries);
  }

  // The stored stamp of `rel` when it still matches the file's.
  std::optional<FileStamps::iterator> reusable(const std::string& rel, const FileStamp& stamp) {
    if (options_.Reuse == nullptr) return std::nullopt;
    auto it = options_.Reuse->find(rel);
    if (it == options_.Reuse->end()) return std::nullopt;
    const FileStamp& known = it->second;
    if (known.Size != stamp.Size || known.MtimeNs != stamp.MtimeNs ||
        known.CtimeNs != stamp.CtimeNs || known.Inode != stamp.Inode ||
        known.Device != stamp.Device) {
      return std::nullopt;
    }
    return it;
  }

  const IgnoreMatcher* matcher_;
  const WarnFunc& warn_;
  const ManifestOptions& options_;
  fileHasher hasher_;
  std::vector<ManifestEntry> entries_;
};

}  // namespace

FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<int64_t>(st.st_size),
                   st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
                   static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_dev),
                   ""};
}

Result<std::string> HashFile(const std::string& absPath) { return fileHasher().hashFile(absPath); }

Result<std::vector<ManifestEntry>> BuildManifest(const std::string& absFolder,
                                                 const IgnoreMatcher* matcher, const WarnFunc& warn,
                                                 const ManifestOptions& options) {
  // The folder itself is opened following links: a bound folder reached through a symbolic
  // link must not look empty, or a sync would delete everything on the server.
  Result<std::vector<DirEntry>> top = readDirEntries(absFolder);
  if (!top) return Fail(top.error());
  walker w(matcher, warn, options);
  w.walkDir(absFolder, "", *top);
  std::vector<ManifestEntry> entries = w.take();
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.Path < b.Path; });
  return entries;
}

}  // namespace kiv::sync
