// Content-addressed file contents, named by their SHA-256: the interface, and the local blob
// directory that implements it (s3.h has the object store).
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

// A temporary file being filled; hashes what it is given. Removes its file when destroyed, unless
// the file was moved into the store.
class BlobWriter {
 public:
  BlobWriter(int fd, std::string path);
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  Status Write(const char* data, size_t n);
  // Flushes and closes the file; returns the content's SHA-256. Call once. The data is not
  // synced here: the store syncs new contents before a listing shows their rows.
  Result<std::string> Finish();
  int64_t Size() const { return size_; }
  // Whether Place stored this writer's content (rather than finding it stored already).
  bool Placed() const { return placed_; }
  // The temporary file, for stores that copy it elsewhere.
  const std::string& Path() const { return path_; }
  void MarkPlaced() { placed_ = true; }

 private:
  Status flush();

  int fd_;
  std::string path_;
  std::string buf_;
  SHA256Stream hash_;
  int64_t size_ = 0;
  bool placed_ = false;
};

// A directory for this process's new contents while they arrive. `shared`: other server
// processes may use the same parent at the same time, each writing in a directory of its own
// that it holds locked.
class SpoolDir {
 public:
  SpoolDir(std::string dir, bool shared) : dir_(std::move(dir)), shared_(shared), own_(dir_) {}
  ~SpoolDir();
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;

  // Creates the directory and drops temporary files left by an earlier run (in a shared
  // directory, those of processes that have ended).
  Status Init();
  Result<std::unique_ptr<BlobWriter>> Create();

 private:
  std::string dir_;
  bool shared_;
  std::string own_;  // where this process writes
  int lock_ = -1;
};

// Content-addressed file contents, named by their SHA-256, wherever they are kept.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Prepares the store and drops temporary files left by an earlier run.
  virtual Status Init() = 0;
  // A new content, written to a local temporary file first.
  virtual Result<std::unique_ptr<BlobWriter>> Create() = 0;
  // Stores a finished writer's content under `sha`; when that content is stored already the
  // temporary file is just dropped (same content). Placing a placed writer again does nothing.
  virtual Status Place(BlobWriter& w, const std::string& sha) = 0;
  // The local paths to flush so that a placed content survives a crash: the content's file and
  // the directories above it. None where Place is durable when it returns.
  virtual std::vector<std::string> SyncPaths(const std::string& sha) const = 0;
  // The content open for reading; a not-exist error when it is not stored.
  virtual Result<std::unique_ptr<ContentReader>> Open(const std::string& sha) const = 0;
  // Removes the content; removing one that is not stored succeeds.
  virtual Status Remove(const std::string& sha) = 0;
  // The hashes of all stored contents.
  virtual Result<std::vector<std::string>> List() const = 0;
  // Whether the content `sha` is stored whole: `size` bytes that hash to `sha`.
  virtual bool Holds(const std::string& sha, int64_t size) const = 0;
};

// Contents under DATA/blobs: blobs/ab/abcdef... New contents are written to blobs/tmp and
// renamed into place once complete, so a blob path never shows a partial file.
class BlobDir : public BlobStore {
 public:
  // `shared`: other server processes use the same directory at the same time.
  explicit BlobDir(std::string dataDir, bool shared = false);

  Status Init() override;
  Result<std::unique_ptr<BlobWriter>> Create() override;
  Status Place(BlobWriter& w, const std::string& sha) override;
  std::vector<std::string> SyncPaths(const std::string& sha) const override;
  Result<std::unique_ptr<ContentReader>> Open(const std::string& sha) const override;
  Status Remove(const std::string& sha) override;
  Result<std::vector<std::string>> List() const override;
  bool Holds(const std::string& sha, int64_t size) const override;
  // The directory holding every blob.
  const std::string& Root() const { return root_; }
  // Where the blob `sha` is (or would be) stored.
  std::string PathFor(const std::string& sha) const;

 private:
  std::string root_;
  SpoolDir spool_;
};

}  // namespace kiv::server
