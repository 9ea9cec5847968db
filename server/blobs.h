// Content-addressed file contents under DATA/blobs: blobs/ab/abcdef... named by their SHA-256.
// New contents are written to blobs/tmp and renamed into place once complete, so a blob path
// never shows a partial file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/crypto.h"

namespace kiv::server {

// A stored content open for reading, wherever it is kept.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to `n` bytes from `offset` on; 0 at the end.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
  // A descriptor on the content for zero-copy sends; -1 when it is not a local file.
  virtual int Fd() const { return -1; }
};

// A content in a local file; closes its descriptor.
class FdContentReader : public ContentReader {
 public:
  FdContentReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdContentReader() override;
  FdContentReader(const FdContentReader&) = delete;
  FdContentReader& operator=(const FdContentReader&) = delete;

  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// A temporary file being filled; hashes what it is given. Removes its file unless placed.
class BlobWriter {
 public:
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  Status Write(const char* data, size_t n);
  // Flushes and closes the file; returns the content's SHA-256. Call once. The data is not
  // synced here: the store syncs new contents before a listing shows their rows.
  Result<std::string> Finish();
  int64_t Size() const { return size_; }
  // Whether Place moved this writer's file into the store (rather than finding it there).
  bool Placed() const { return placed_; }

 private:
  friend class BlobStore;
  BlobWriter(int fd, std::string path);
  Status flush();

  int fd_;
  std::string path_;
  std::string buf_;
  SHA256Stream hash_;
  int64_t size_ = 0;
  bool placed_ = false;
};

class BlobStore {
 public:
  // `shared`: other server processes use the same directory at the same time, each writing its
  // temporary files in a directory of its own that it holds locked.
  explicit BlobStore(std::string dataDir, bool shared = false);
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Creates the directories and drops temporary files left by an earlier run (in a shared
  // directory, those of processes that have ended).
  Status Init();
  Result<std::unique_ptr<BlobWriter>> Create();
  // Renames a finished writer's file to the address `sha`; when that blob exists already the
  // temporary file is just dropped (same content). Placing a placed writer again does nothing.
  Status Place(BlobWriter& w, const std::string& sha);
  // The blob open for reading; a not-exist error when it is not stored.
  Result<std::unique_ptr<ContentReader>> Open(const std::string& sha) const;
  Status Remove(const std::string& sha);
  // The hashes of all stored blobs.
  Result<std::vector<std::string>> List() const;
  // Whether the blob `sha` is stored whole: `size` bytes that hash to `sha`.
  bool Holds(const std::string& sha, int64_t size) const;
  // The directory holding every blob.
  const std::string& Root() const { return root_; }
  // Where the blob `sha` is (or would be) stored.
  std::string PathFor(const std::string& sha) const;

 private:
  std::string root_;
  bool shared_;
  std::string tmp_;  // where this process writes new contents
  int tmpLock_ = -1;
};

}  // namespace kiv::server
