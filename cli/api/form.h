// The multipart form of an upload: a "metadata" field, then a "file" part whose bytes are
// read from disk while the request goes out, so memory stays small whatever the file size.
#pragma once

#include <memory>
#include <string>

#include "api/client.h"

namespace kiv::api {

class FileForm : public RequestBody {
 public:
  // Opens `path` now, so that a missing or unreadable file fails before anything is sent.
  // The file part is named after the last component of `path`.
  static Result<std::unique_ptr<FileForm>> Open(std::string metadata, const std::string& path,
                                                std::string boundary);
  ~FileForm() override;
  FileForm(const FileForm&) = delete;
  FileForm& operator=(const FileForm&) = delete;

  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;
  int64_t Size() const override;
  // Fails when the file's size differs from what it was on opening: the request has promised
  // that many bytes, and sending a mix of old and new content would be worse.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const override;

 private:
  FileForm() = default;
  Result<size_t> readPiece(int64_t offset, char* buf, size_t len) const;  // one piece at most
  Result<size_t> readFile(int64_t offset, char* buf, size_t len) const;

  std::string path_;
  std::string boundary_;
  std::string head_;  // everything before the file's bytes
  std::string tail_;  // everything after them
  int fd_ = -1;
  int64_t fileSize_ = 0;
};

}  // namespace kiv::api
