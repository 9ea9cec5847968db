/*
 * Downloads server files into the sync folder through a temporary file that is hashed and
 * size-checked as it arrives, then renamed over the target only if the local file still looks as
 * it did at scan time. DownloadVerified does one file end to end, flushing the file and its
 * directory itself. StageDownload fetches and closes without flushing; CommitStaged then flushes
 * whole file systems at once, renames each file and leaves directory flushes to PendingDirSyncs,
 * whose FlushAll must be called afterwards. Temporary names carry the process id, so
 * RemoveDownloadLeftovers can remove those of processes no longer running.
 */
#include "sync/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/fs.h"

namespace kiv::sync {

namespace {

constexpr const char* kTmpDir = "/.kiv/tmp";
constexpr const char* kPrefix = "dl-";
// A temporary file beside its target, for a target on another file system than .kiv.
constexpr const char* kBesidePrefix = ".kiv-dl-";
// The note in .kiv/tmp that says where such a file is, so that a later run can find it.
constexpr const char* kWhereSuffix = ".at";

// For "/a/b/c.txt" this gives "/a/b"; callers pass absolute paths, so a slash is always present.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Flushes a file or, with O_DIRECTORY, a directory.
Status fsyncPath(const std::string& path, int flags = O_NOFOLLOW) {
  // O_NOFOLLOW by default, so a symlink in place of the file makes open fail rather than flushing
  // whatever it points to.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  int rc = fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(Error::FromErrno("fsync " + path, err));
  return {};
}

Status syncDir(const std::string& dir) { return fsyncPath(dir, O_DIRECTORY); }

bool sameDevice(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Also false when either path cannot be stat'ed, which sends the temporary file beside the
  // target.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Where the bytes go until they are verified: .kiv/tmp when it shares the target's file
// system (a rename cannot cross file systems), else a hidden name beside the target, noted in
// .kiv/tmp.
struct TempFile {
  std::string Path;
  std::string Note;  // empty unless the file lies beside its target
  int Fd = -1;

  // Any early return from a download leaves the destructor to close the descriptor and remove both
  // the partial file and its note.
  ~TempFile() {
    if (Fd >= 0) close(Fd);
    if (!Path.empty()) unlink(Path.c_str());
    if (!Note.empty()) unlink(Note.c_str());
  }
  // Only Path is cleared, so the note is still removed when the TempFile goes out of scope.
  void Keep() { Path.clear(); }
};

Status openTemp(const std::string& absFolder, const std::string& target, TempFile& tmp) {
  std::string dir = absFolder + kTmpDir;
  if (auto made = MkdirAll(dir, 0700); !made) return made;
  // For example "dl-4242-<random>"; the pid lets a later run tell whether the owning process is
  // still alive.
  std::string name = fmt::format("{}{}-{}", kPrefix, getpid(), RandomSuffix(12));
  std::string targetDir = parentOf(target);
  if (sameDevice(dir, targetDir)) {
    tmp.Path = dir + "/" + name;
  } else {
    tmp.Note = dir + "/" + name + kWhereSuffix;
    // ".kiv-dl-" plus the name without its "dl-", so the beside file shares the note's pid and
    // random part.
    tmp.Path = targetDir + "/" + kBesidePrefix + name.substr(3);
    // The note is written before the beside file exists, so a crash in between can leave a note
    // but never an unnoted beside file.
    int note = open(tmp.Note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (note < 0) return Fail(Error::FromErrno("open " + tmp.Note, errno));
    Status wrote = WriteAll(note, tmp.Path, tmp.Note);
    close(note);
    if (!wrote) return wrote;
  }
  // O_EXCL guarantees a fresh file; 0644 stands until keepMode copies the replaced file's mode.
  tmp.Fd = open(tmp.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (tmp.Fd < 0) {
    int err = errno;
    // The path is cleared, since after a failed exclusive open the file there is not this run's to
    // remove; the moved-from string is cleared too, as its contents are unspecified.
    std::string path = std::move(tmp.Path);
    tmp.Path.clear();
    return Fail(Error::FromErrno("open " + path, err));
  }
  return {};
}

// Counts and hashes what arrives, refusing anything past the announced size.
class VerifyingWriter {
 public:
  VerifyingWriter(int fd, std::string path, int64_t expectedSize)
      : fd_(fd),
        path_(std::move(path)),
        expected_(expectedSize),
        limit_(expectedSize >= 0 ? expectedSize : kMaxFileSize),
        md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
  }

  Status Write(std::string_view chunk) {
    if (!ok_) return Fail("cannot initialise SHA-256");
    // Comparing with the room left instead of adding to got_ cannot overflow; for an announced 100
    // bytes, with 60 received, a 50-byte chunk is refused before any of it is written.
    if (static_cast<int64_t>(chunk.size()) > limit_ - got_) {
      return Fail(Error::WithPayload(
          fmt::format("content did not match: more than {} bytes", limit_), ContentMismatch{}));
    }
    got_ += static_cast<int64_t>(chunk.size());
    EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    return WriteAll(fd_, chunk, path_);
  }

  Status Verify(const std::string& expectedSHA) {
    // A short transfer is caught only when the size was announced; otherwise the hash alone
    // decides.
    if (expected_ >= 0 && got_ != expected_) {
      return Fail(Error::WithPayload(
          fmt::format("content did not match: {} bytes received, {} announced", got_, expected_),
          ContentMismatch{}));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) {
      return Fail("cannot finish SHA-256");
    }
    std::string hex;
    // Lowercase hex, compared byte for byte, so an announced hash in uppercase never matches.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    if (hex != expectedSHA) {
      return Fail(Error::WithPayload(
          fmt::format("content did not match: sha256 {}, announced {}", hex, expectedSHA),
          ContentMismatch{}));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
  int64_t expected_;
  int64_t limit_;
  int64_t got_ = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_{nullptr, EVP_MD_CTX_free};
  bool ok_ = false;
};

Status changedLocally() {
  return Fail(Error::WithPayload("it changed during the sync", ChangedLocally{}));
}

// The new file takes over the mode of the file it replaces.
Status keepMode(int fd, const std::string& target, const std::string& tmpPath) {
  struct stat st;
  // When the target is absent or not a regular file, the creation mode stays.
  if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (fchmod(fd, st.st_mode & 07777) != 0) return Fail(Error::FromErrno("chmod " + tmpPath, errno));
  return {};
}

// Fetches `req` into `tmp`, verified, with the mode of the file it is to replace.
Status fetchInto(api::SyncClient& client, const Context& ctx, const std::string& absFolder,
                 const std::string& target, const DownloadRequest& req, TempFile& tmp) {
  // Checked before fetching so that no download is spent on a file edited since the scan;
  // replaceTarget checks again before the rename.
  if (req.Expect.Check && !StillAsScanned(target, req.Expect.Stamp)) return changedLocally();
  if (auto made = MkdirAll(parentOf(target), 0755); !made) {
    return Fail(Error::Wrap(fmt::format("creating directory for {}", req.RelPath), made.error()));
  }
  if (auto opened = openTemp(absFolder, target, tmp); !opened) {
    return Fail(
        Error::Wrap(fmt::format("opening a temporary file for {}", req.RelPath), opened.error()));
  }
  VerifyingWriter writer(tmp.Fd, tmp.Path, req.Size);
  int64_t received = 0;
  Status got = client.PullFile(ctx, req.FileID, [&](std::string_view chunk) {
    Status wrote = writer.Write(chunk);
    received += static_cast<int64_t>(chunk.size());
    // Progress is reported only for chunks that were written.
    if (wrote && req.Received) req.Received(received);
    return wrote;
  });
  if (!got) return got;
  if (auto verified = writer.Verify(req.SHA256); !verified) return verified;
  return keepMode(tmp.Fd, target, tmp.Path);
}

// Closes the temporary file (flushed first when `flush`), noting what it holds.
Status closeTemp(TempFile& tmp, bool flush, struct stat& written) {
  if (flush && fsync(tmp.Fd) != 0) return Fail(Error::FromErrno("fsync " + tmp.Path, errno));
  if (fstat(tmp.Fd, &written) != 0) return Fail(Error::FromErrno("stat " + tmp.Path, errno));
  int fd = tmp.Fd;
  // The descriptor is forgotten before close, so the destructor never closes it a second time,
  // even when close fails.
  tmp.Fd = -1;
  if (close(fd) != 0) return Fail(Error::FromErrno("close " + tmp.Path, errno));
  return {};
}

// The last look before the local file is replaced (an edit made since the scan wins), then the
// rename of flushed content over it.
Status replaceTarget(const std::string& tmpPath, const std::string& target,
                     const LocalExpectation& expect) {
  // The local file is looked at again right before the rename, so an edit made during the transfer
  // is kept and reported instead of being overwritten.
  if (expect.Check && !StillAsScanned(target, expect.Stamp)) return changedLocally();
  if (rename(tmpPath.c_str(), target.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + tmpPath + " to " + target, errno));
  }
  return {};
}

// Flushes the file systems holding `paths`, one call each; false when one could not be flushed.
bool flushFileSystems(const std::vector<std::string>& paths) {
  std::set<std::string> dirs;
  // Several files in one directory cost one open, and directories on one device one syncfs.
  for (const std::string& path : paths) dirs.insert(parentOf(path));
  std::set<dev_t> done;
  bool ok = true;
  for (const std::string& dir : dirs) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened fails the whole call at once; CommitStaged then flushes
    // each file on its own.
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && done.insert(st.st_dev).second && syncfs(fd) != 0) ok = false;
    close(fd);
  }
  return ok;
}

// EPERM means the process exists but belongs to another user, so it counts as alive.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The process id in "dl-PID-RANDOM[.at]", or 0.
pid_t ownerOf(const std::string& name) {
  if (!name.starts_with(kPrefix)) return 0;
  // The search starts after "dl-"; for "dl-4242-xyz.at" the dash is at index 7 and the pid is
  // "4242". Names starting ".kiv-dl-", ".", and ".." give 0.
  size_t dash = name.find('-', 3);
  if (dash == std::string::npos) return 0;
  try {
    return static_cast<pid_t>(std::stol(name.substr(3, dash - 3)));
  } catch (...) {
    return 0;
  }
}

void removeNoted(const std::string& note) {
  auto where = ReadFile(note);
  if (!where) return;
  // Only ever a file this program named.
  std::string name = where->substr(where->rfind('/') + 1);
  // A name without a slash yields rfind of npos, and npos plus one is zero, so the whole text is
  // checked.
  if (name.starts_with(kBesidePrefix)) unlink(where->c_str());
}

}  // namespace

void PendingDirSyncs::Add(const std::string& dir) {
  std::lock_guard lock(mu_);
  dirs_.insert(dir);
}

Status PendingDirSyncs::FlushAll() {
  std::set<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    // The set is swapped out under the lock and flushed outside it, so directories added meanwhile
    // wait for the next call.
    dirs.swap(dirs_);
  }
  Status first;
  for (const std::string& dir : dirs) {
    // Every directory is tried; only the first failure is returned.
    if (Status synced = syncDir(dir); !synced && first) first = synced;
  }
  return first;
}

bool StillAsScanned(const std::string& abs, const std::optional<FileStamp>& seen) {
  struct stat st;
  // A missing file counts as unchanged only if the scan also found none; any other lstat error
  // counts as changed.
  if (lstat(abs.c_str(), &st) != 0) return errno == ENOENT && !seen;
  if (!seen) return false;
  FileStamp now = StampOf(st);
  FileStamp then = *seen;
  // The recorded hash is cleared before the comparison with the stamp built from lstat.
  then.SHA256.clear();
  return S_ISREG(st.st_mode) && now == then;
}

Status DownloadVerified(api::SyncClient& client, const Context& ctx, const std::string& absFolder,
                        const DownloadRequest& req) {
  std::string target = absFolder + "/" + req.RelPath;
  TempFile tmp;
  if (auto fetched = fetchInto(client, ctx, absFolder, target, req, tmp); !fetched) return fetched;
  struct stat written {};
  // Flushed before the rename, so the target never points at content that is not yet on disk.
  if (auto closed = closeTemp(tmp, true, written); !closed) return closed;
  if (auto replaced = replaceTarget(tmp.Path, target, req.Expect); !replaced) return replaced;
  tmp.Keep();
  if (req.DeferDirSync != nullptr) {
    req.DeferDirSync->Add(parentOf(target));
    return {};
  }
  // The directory flush makes the rename itself durable.
  return syncDir(parentOf(target));
}

StagedDownload& StagedDownload::operator=(StagedDownload&& other) noexcept {
  if (this != &other) {
    discard();
    // exchange leaves the source's paths empty, so its destructor removes nothing that now belongs
    // here; own files are discarded first.
    tmp_ = std::exchange(other.tmp_, {});
    note_ = std::exchange(other.note_, {});
    target_ = std::move(other.target_);
    expect_ = std::move(other.expect_);
    written_ = other.written_;
  }
  return *this;
}

StagedDownload::~StagedDownload() { discard(); }

void StagedDownload::discard() {
  if (!tmp_.empty()) unlink(tmp_.c_str());
  if (!note_.empty()) unlink(note_.c_str());
  tmp_.clear();
  note_.clear();
}

Result<StagedDownload> StageDownload(api::SyncClient& client, const Context& ctx,
                                     const std::string& absFolder, const DownloadRequest& req) {
  StagedDownload staged;
  staged.target_ = absFolder + "/" + req.RelPath;
  TempFile tmp;
  if (auto fetched = fetchInto(client, ctx, absFolder, staged.target_, req, tmp); !fetched) {
    return Fail(fetched.error());
  }
  // No flush here: CommitStaged flushes everything together.
  if (auto closed = closeTemp(tmp, false, staged.written_); !closed) return Fail(closed.error());
  // Taking both paths out of tmp stops its destructor from deleting them; the StagedDownload now
  // owns their cleanup.
  staged.tmp_ = std::exchange(tmp.Path, {});
  staged.note_ = std::exchange(tmp.Note, {});
  staged.expect_ = req.Expect;
  return staged;
}

// Returns one status per staged download, in the same order; on success the directory is only
// queued in dirSyncs, so FlushAll must follow.
std::vector<Status> CommitStaged(std::vector<StagedDownload>& staged, PendingDirSyncs& dirSyncs) {
  std::vector<std::string> tmps;
  for (const auto& s : staged) tmps.push_back(s.tmp_);
  // Should a whole file system not flush, each file is flushed on its own, so that only those
  // that fail are held back.
  const bool flushed = flushFileSystems(tmps);
  std::vector<Status> out;
  for (size_t i = 0; i < staged.size(); ++i) {
    StagedDownload& s = staged[i];
    Status done = flushed ? Status{} : fsyncPath(s.tmp_);
    if (done) done = replaceTarget(s.tmp_, s.target_, s.expect_);
    if (done) {
      // Clearing tmp_ keeps discard from unlinking a name that now holds the target; a failed one
      // keeps tmp_ and is removed when destroyed.
      s.tmp_.clear();
      dirSyncs.Add(parentOf(s.target_));
    }
    out.push_back(std::move(done));
  }
  return out;
}

void RemoveDownloadLeftovers(const std::string& absFolder) {
  std::string dir = absFolder + kTmpDir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  // Names are gathered first and removed only after the directory is closed.
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    pid_t owner = ownerOf(name);
    // Files of this process are skipped as well, since it is alive.
    if (owner != 0 && !processAlive(owner)) stale.push_back(name);
  }
  closedir(d);
  for (const auto& name : stale) {
    std::string path = dir + "/" + name;
    // A note's beside file lies elsewhere, so it is removed through the note before the note
    // itself goes.
    if (name.ends_with(kWhereSuffix)) removeNoted(path);
    unlink(path.c_str());
  }
}

}  // namespace kiv::sync
