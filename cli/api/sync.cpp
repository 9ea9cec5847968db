#include "api/sync.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/client.h"
#include "api/form.h"
#include "base/fs.h"

namespace kiv::api {

namespace {

// A buffer grown by realloc: glibc moves a big block by remapping its pages, so the tens of
// megabytes of a big repo's list are never held twice while they arrive, as a doubling string
// holds them at each growth.
class GrowingText {
 public:
  GrowingText() = default;
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;
  ~GrowingText() { std::free(data_); }

  Status Append(std::string_view chunk) {
    if (chunk.size() > capacity_ - size_) {
      size_t want = std::max({size_ + chunk.size(), capacity_ * 2, size_t{64} << 10});
      void* grown = std::realloc(data_, want);
      if (grown == nullptr) return Fail("out of memory while reading the file list");
      data_ = static_cast<char*>(grown);
      capacity_ = want;
    }
    std::memcpy(data_ + size_, chunk.data(), chunk.size());
    size_ += chunk.size();
    return {};
  }
  // Never a null pointer, even empty: the JSON readers copy from it.
  std::string_view View() const { return data_ != nullptr ? std::string_view(data_, size_) : ""; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

Result<std::vector<ServerFile>> Client::GetServerManifest(const Context& ctx) {
  // Not through doJSON: the list is read straight from the body by its own parser. An error
  // answer's body still lands in the response.
  GrowingText text;
  BodyWriter sink = [&text](std::string_view chunk) { return text.Append(chunk); };
  Result<Response> resp =
      doRaw(ctx, "GET", syncPath("/server-manifest"), nullptr, "application/json", &sink);
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->StatusCode >= 400) return Fail(ToError(parseError(*resp)));
  return DecodeServerManifest(text.View());
}

Status Client::PullFile(const Context& ctx, const std::string& fileID, const BodyWriter& w) {
  Result<Response> resp =
      doRaw(ctx, "GET", syncPath("/pull/" + escapePathSegment(fileID)), nullptr, "", &w);
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->StatusCode >= 400) return Fail(ToError(parseError(*resp)));
  return {};
}

namespace {

// The answer is optional to a server and only a hint to us: an ID is taken only for the very
// file that was sent.
std::string storedFileID(std::string_view body, const PushMetadata& meta) {
  auto answer = ParseJSON(body);
  if (!answer || !answer->is_object()) return "";
  auto file = answer->find("file");
  if (file == answer->end()) return "";
  ServerFile stored;
  if (!FromJSON(*file, stored) || stored.Path != meta.Path || stored.SHA256 != meta.SHA256) {
    return "";
  }
  return stored.FileID;
}

}  // namespace

Result<std::string> Client::PushFile(const Context& ctx, const PushMetadata& meta,
                                     const std::string& localPath, const ByteProgress& sent) {
  Result<OrderedJson> metadata = ToJSON(meta);
  if (!metadata) return Fail(std::move(metadata.error()));
  auto form = FileForm::Open(DumpJSON(*metadata), localPath, RandomSuffix(40));
  if (!form) return Fail(std::move(form.error()));
  // The form's own parts are small: what has gone of the whole body, capped at the file's
  // size, is near enough for a progress figure.
  ByteProgress fileBytes;
  if (sent) {
    fileBytes = [&sent, size = meta.Size](int64_t done) { sent(std::min(done, size)); };
  }
  Result<Response> resp = doRaw(ctx, "POST", syncPath("/push"), form->get(), (*form)->ContentType(),
                                nullptr, sent ? &fileBytes : nullptr);
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->StatusCode >= 400) return Fail(ToError(parseError(*resp)));
  return storedFileID(resp->Body, meta);
}

Result<int64_t> Client::CommitDeletions(const Context& ctx, const std::vector<std::string>& paths) {
  OrderedJson body = ToJSON(CommitRequest{.DeletedPaths = paths});
  auto r = Decode<CommitResponse>(doJSON(ctx, "POST", syncPath("/commit"), &body));
  if (!r) return Fail(std::move(r.error()));
  return r->Deleted;
}

}  // namespace kiv::api
