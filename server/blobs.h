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
  explicit BlobStore(std::string dataDir);

  // Creates the directories and drops temporary files left by an earlier run.
  Status Init();
  Result<std::unique_ptr<BlobWriter>> Create();
  // Renames a finished writer's file to the address `sha`; when that blob exists already the
  // temporary file is just dropped (same content).
  Status Place(BlobWriter& w, const std::string& sha);
  // An open read-only descriptor on the blob; the caller closes it.
  Result<int> Open(const std::string& sha) const;
  Status Remove(const std::string& sha);
  // The hashes of all stored blobs.
  Result<std::vector<std::string>> List() const;
  // Whether the blob `sha` is stored whole: `size` bytes that hash to `sha`.
  bool Holds(const std::string& sha, int64_t size) const;
  // The directory holding every blob.
  const std::string& Root() const { return root_; }

 private:
  std::string pathFor(const std::string& sha) const;

  std::string root_;
};

}  // namespace kiv::server
