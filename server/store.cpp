// What the store backends share, and the choice between them.
#include "server/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "server/pg.h"
#include "server/pg_store.h"
#include "server/sqlite_store.h"

namespace kiv::server {

std::string NowISO() {
  auto now = std::chrono::system_clock::now();
  // Milliseconds are split into whole seconds for `gmtime_r` and a remainder for the fraction:
  // 1700000000250 gives 1700000000 and ".250".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

Status SyncToDisk(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // no log: everything is in the database file
    return Fail(Error::FromErrno("open " + path, errno));
  }
  // One file-system sync covers any number of new blobs for the price of one flush.
  struct stat st;
  int rc = fstat(fd, &st);
  // For a directory, `syncfs` flushes its whole file system; for a file, `fdatasync` flushes its
  // data. If `fstat` fails, `rc` keeps that failure.
  if (rc == 0) rc = S_ISDIR(st.st_mode) ? syncfs(fd) : fdatasync(fd);
  // `errno` is saved before `close`, which could overwrite it.
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(Error::FromErrno("sync " + path, err));
  return {};
}

std::string NewerSchemaMessage(int64_t found, int64_t supported) {
  return "database schema version " + std::to_string(found) +
         " is newer than this kiv-server supports (" + std::to_string(supported) +
         "); upgrade kiv-server";
}

// Any one of the two errno values, a `StorageFull` payload, or PostgreSQL's SQLSTATE 53100 counts
// as a full store.
bool IsStorageFull(const Error& e) {
  return e.HasErrno(ENOSPC) || e.HasErrno(EDQUOT) || e.Find<StorageFull>() != nullptr ||
         IsPgError(e, "53100");  // disk_full
}

Result<DataDirReport> PrepareDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(dir);
  // Errors while creating the parent directories land in `ec` and are ignored; the `mkdir` below
  // reports whether the directory itself can be made.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // An existing directory is accepted here, so mode 0700 only applies to a directory created now;
  // an older, open one is tightened by `restrict` below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("create " + dir, errno));
  }
  DataDirReport report;
  // A missing path is skipped silently, since a fresh directory has no database or outbox yet.
  // Failed `stat` and `chmod` calls are recorded as problems, never returned as errors.
  auto restrict = [&](const std::string& p, mode_t mode) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) report.Problems.push_back("stat " + p + ": " + std::strerror(errno));
      return;
    }
    // Only group and other bits trigger a change. For example, mode 0640 masks to 040, so the path
    // is set to 0600 and reported as "(was 0640)".
    if ((st.st_mode & 077) == 0) return;
    char was[8];
    // The 07777 mask keeps at most four octal digits, which with the terminator fit in `was[8]`.
    snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (chmod(p.c_str(), mode) != 0) {
      report.Problems.push_back("cannot make " + p + " private (it is " + was +
                                "): " + std::strerror(errno));
      return;
    }
    report.Fixed.push_back(p + " (was " + was + ")");
  };
  restrict(dir, 0700);
  for (const char* name : {"kiv.db", "kiv.db-wal", "kiv.db-shm", "outbox.log"}) {
    restrict(dir + "/" + name, 0600);
  }
  return report;
}

// Drains the listing until `Next` yields nullopt. Any read error aborts the whole list, and the
// listing is destroyed on return, before the store.
Result<std::vector<StoredFile>> Store::ListFiles(const std::string& repoID) {
  auto listing = OpenListing(repoID);
  if (!listing) return Fail(listing.error());
  std::vector<StoredFile> out;
  for (;;) {
    auto f = (*listing)->Next();
    if (!f) return Fail(f.error());
    if (!*f) return out;
    out.push_back(std::move(**f));
  }
}

Result<std::unique_ptr<Store>> OpenStore(const StoreConfig& config) {
  std::optional<S3Config> s3;
  // The blobs URL is parsed and checked before the database URL. A malformed URL fails first, then
  // an object store without PostgreSQL.
  if (!config.BlobsURL.empty()) {
    auto parsed = ParseBlobsURL(config.BlobsURL);
    if (!parsed) return Fail(parsed.error());
    // The embedded store relies on its blob directory: it checks and flushes contents there,
    // in one process. An object store is for servers sharing a PostgreSQL database.
    if (config.DatabaseURL.empty()) {
      return Fail(
          "--blobs s3://... needs --database postgresql://...: the embedded SQLite store "
          "keeps its contents in --data");
    }
    // Only whether the environment settings are complete matters here; the settings value itself
    // is discarded.
    if (auto st = S3SettingsFromEnv(*parsed, [](const char* name) { return std::getenv(name); });
        !st) {
      return Fail(st.error());
    }
    s3 = std::move(*parsed);
  }
  if (!config.DatabaseURL.empty()) {
    // Both scheme spellings are accepted; anything else is refused before any connection is tried.
    if (!config.DatabaseURL.starts_with("postgresql://") &&
        !config.DatabaseURL.starts_with("postgres://")) {
      return Fail("--database must be a postgresql:// URL");
    }
    PgStoreOptions opts;
    opts.DatabaseURL = config.DatabaseURL;
    opts.DataDir = config.DataDir;
    opts.S3 = std::move(s3);
    auto store = PgStore::Open(std::move(opts));
    if (!store) return Fail(Error::Wrap("opening the PostgreSQL store", store.error()));
    return std::unique_ptr<Store>(std::move(*store));
  }
  // Without a database URL, `s3` is necessarily unset, since a blobs URL would already have failed
  // above.
  auto store = SqliteStore::Open(config.DataDir);
  if (!store) return Fail(Error::Wrap("opening data directory " + config.DataDir, store.error()));
  return std::unique_ptr<Store>(std::move(*store));
}

}  // namespace kiv::server
