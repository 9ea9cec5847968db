/*
 * Parses multipart/form-data as it streams in: Feed appends each chunk to buf_ and calls step
 * until it stalls, and step moves a state machine from a part's content, to the two bytes after a
 * delimiter, to the part's header block, and back to content. Content goes to onData_ as soon as
 * it cannot be the start of a delimiter, and each header block becomes a MultipartPart handed to
 * onPart_ before its content. MultipartBoundary and parseHeaders share forEachParam for the ";"
 * parameters of header values.
 */
#include "server/multipart.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace kiv::server {
namespace {

// A header block that reaches this size without its blank line breaks the body rather than growing
// buf_ without end.
constexpr size_t kMaxHeaderBlock = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads `key=value` parameters after the first ";" of a header value into `on(key, value)`;
// values may be quoted strings with backslash escapes.
template <class F>
void forEachParam(std::string_view value, F on) {
  // Parameters start after the first ";", so the media or disposition type before it is skipped;
  // with no ";" nothing is reported.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return;
    std::string key = lower(trim(value.substr(i, eq - i)));
    std::string val;
    i = eq + 1;
    // In a quoted value a backslash takes the next character as it is, so "we \"ird\".txt" gives
    // we "ird".txt, and a ";" inside the quotes does not end the value because the next ";" is
    // searched for from the closing quote.
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val += value[i];
      }
      i = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      val = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    on(key, val);
  }
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  // Only the media type is compared, ignoring case: "application/json; boundary=abc" gives
  // nullopt.
  if (lower(trim(contentType.substr(0, contentType.find(';')))) != "multipart/form-data") {
    return std::nullopt;
  }
  std::optional<std::string> boundary;
  forEachParam(contentType, [&](const std::string& k, const std::string& v) {
    // Empty boundaries and ones longer than 70 characters are refused; a repeated boundary
    // parameter keeps the last acceptable value.
    if (k == "boundary" && !v.empty() && v.size() <= 70) boundary = v;
  });
  return boundary;
}

// The body is read as if preceded by CRLF, so the first boundary looks like all the others.
MultipartReader::MultipartReader(std::string boundary, PartFunc onPart, DataFunc onData)
    : delimiter_("\r\n--" + boundary),
      onPart_(std::move(onPart)),
      onData_(std::move(onData)),
      buf_("\r\n") {}

bool MultipartReader::Feed(const char* data, size_t n) {
  if (state_ == State::kBroken) return false;
  // After the closing boundary, further chunks are accepted and dropped.
  if (state_ == State::kDone) return true;  // the epilogue is ignored
  buf_.append(data, n);
  // step returns true while it made progress, so one chunk can finish several parts.
  while (step()) {
  }
  return state_ != State::kBroken;
}

// Makes progress on buf_; false when it needs more input or has finished.
bool MultipartReader::step() {
  switch (state_) {
    case State::kBody: {
      const void* hit = memmem(buf_.data(), buf_.size(), delimiter_.data(), delimiter_.size());
      if (hit == nullptr) {
        // Everything but a possible partial delimiter at the end is content.
        size_t keep = std::min(buf_.size(), delimiter_.size() - 1);
        // Content before the first header block is the preamble and is dropped, not reported.
        if (inPart_ && buf_.size() > keep) onData_(buf_.data(), buf_.size() - keep);
        buf_.erase(0, buf_.size() - keep);
        return false;
      }
      size_t at = static_cast<const char*>(hit) - buf_.data();
      if (inPart_ && at > 0) onData_(buf_.data(), at);
      // The CRLF before a boundary belongs to the delimiter, so it never reaches a part's content.
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kAfterBoundary:
      // Two bytes decide: "--" closes the body, CRLF starts a header block, anything else, such as
      // "XX" in "--bXX", breaks it.
      if (buf_.size() < 2) return false;
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        return false;
      }
      if (buf_.compare(0, 2, "\r\n") != 0) {
        state_ = State::kBroken;
        return false;
      }
      buf_.erase(0, 2);
      state_ = State::kHeaders;
      return true;
    case State::kHeaders: {
      // An empty header block is just the blank line.
      size_t end = buf_.compare(0, 2, "\r\n") == 0 ? 0 : buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buf_.size() > kMaxHeaderBlock) state_ = State::kBroken;
        return false;
      }
      if (!parseHeaders(std::string_view(buf_).substr(0, end))) {
        state_ = State::kBroken;
        return false;
      }
      buf_.erase(0, end == 0 ? 2 : end + 4);
      // From the first header block on, content is reported.
      inPart_ = true;
      state_ = State::kBody;
      return true;
    }
    case State::kDone:
    case State::kBroken:
      return false;
  }
  return false;
}

bool MultipartReader::parseHeaders(std::string_view block) {
  MultipartPart part;
  while (!block.empty()) {
    // The block stops before the blank line, so its last line has no CRLF and is taken whole.
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    // One line without a colon makes the whole body malformed.
    if (colon == std::string_view::npos) return false;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      forEachParam(value, [&](const std::string& k, const std::string& v) {
        if (k == "name") part.Name = v;
        if (k == "filename") part.Filename = v;
      });
    } else if (name == "content-type") {
      // The value is kept whole, parameters included; headers other than these two are ignored.
      part.ContentType = std::string(value);
    }
  }
  onPart_(part);
  return true;
}

}  // namespace kiv::server
