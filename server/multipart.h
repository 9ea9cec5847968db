// A streaming reader of multipart/form-data bodies: fed the body in chunks of any size, it
// reports each part's header and then that part's content as it arrives, holding back only
// what could be the start of a boundary. Searching with memmem keeps it far cheaper per byte
// than the HTTP library's own form parser, which matters for 100 MiB uploads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::server {

struct MultipartPart {
  std::string Name;      // the "name" of Content-Disposition
  std::string Filename;  // its "filename", empty when absent
  std::string ContentType;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or nullopt.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  using PartFunc = std::function<void(const MultipartPart&)>;
  using DataFunc = std::function<void(const char* data, size_t n)>;

  MultipartReader(std::string boundary, PartFunc onPart, DataFunc onData);

  // Takes the next chunk of the body. Returns false once the body is known to be malformed;
  // later chunks are then ignored.
  bool Feed(const char* data, size_t n);
  // True when the closing boundary has been read: the body was complete.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kBody, kAfterBoundary, kHeaders, kDone, kBroken };
  bool step();
  bool parseHeaders(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  PartFunc onPart_;
  DataFunc onData_;
  std::string buf_;
  State state_ = State::kBody;
  bool inPart_ = false;  // false while in the preamble
};

}  // namespace kiv::server
