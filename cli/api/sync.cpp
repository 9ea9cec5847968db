#include "api/sync.h"

#include <algorithm>

#include "api/client.h"
#include "api/form.h"
#include "base/fs.h"

namespace kiv::api {

Result<std::vector<ServerFile>> Client::GetServerManifest(const Context& ctx) {
  // Not through doJSON: the list is read straight from the body by its own parser.
  Result<Response> resp =
      doRaw(ctx, "GET", syncPath("/server-manifest"), nullptr, "application/json", nullptr);
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->StatusCode >= 400) return Fail(ToError(parseError(*resp)));
  return DecodeServerManifest(resp->Body);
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
