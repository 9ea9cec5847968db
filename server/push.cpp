// POST /api/sync/REPO/push: a multipart form with a "metadata" field (JSON) followed by a
// "file" part. The file part goes straight to a temporary blob while it is hashed, so an upload
// is never held in memory; it becomes visible only once its bytes match the metadata and its
// row has committed. After a refusal the rest of the body is still read (and dropped) so that
// a client that is still sending receives the answer.
#include "server/app.h"
#include "server/http_util.h"
#include "server/multipart.h"

namespace kiv::server {
namespace {

constexpr size_t kMaxMetadata = 64 * 1024;

struct PushMetadata {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string LastModified;
  Visibility Vis = Visibility::kPrivate;
  std::optional<std::string> Caption;
  std::optional<double> SortOrder;
};

Result<PushMetadata> parseMetadata(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Fail("metadata must be a JSON object");
  const Json& j = *parsed;
  PushMetadata m;
  bool bad = false;
  m.Path = StringMember(j, "path", &bad).value_or("");
  if (auto ok = ValidatePath(m.Path); !ok) return Fail("invalid path: " + ok.error().Message());
  m.SHA256 = StringMember(j, "sha256", &bad).value_or("");
  if (!IsSHA256Hex(m.SHA256)) return Fail("sha256 must be 64 lowercase hex digits");
  auto size = j.find("size");
  if (size == j.end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return Fail("size must be a non-negative integer");
  }
  m.Size = size->get<int64_t>();
  auto vis = VisibilityFromString(StringMember(j, "visibility", &bad).value_or(""));
  if (!vis) return Fail("visibility must be public, private or unlisted");
  m.Vis = *vis;
  m.LastModified = StringMember(j, "lastModified", &bad).value_or("");
  m.Caption = StringMember(j, "caption", &bad);
  if (bad) return Fail("path, sha256, lastModified, visibility and caption must be strings");
  if (auto sort = j.find("sortOrder"); sort != j.end() && !sort->is_null()) {
    if (!sort->is_number()) return Fail("sortOrder must be a number");
    m.SortOrder = sort->get<double>();
  }
  return m;
}

class Upload {
 public:
  Upload(App& app, User user, Repo repo)
      : app_(app), user_(std::move(user)), repo_(std::move(repo)) {}

  void OnPart(const MultipartPart& part) {
    if (failed_) return;
    part_ = part.Name;
    if (part_ == "metadata") {
      if (sawMetadata_) fail(400, "more than one metadata part");
      sawMetadata_ = true;
    } else if (part_ == "file") {
      startFile();
    }
    // Other parts are read and ignored.
  }

  void OnData(const char* data, size_t n) {
    if (failed_) return;
    if (part_ == "metadata") {
      metaText_.append(data, n);
      if (metaText_.size() > kMaxMetadata) fail(400, "metadata too large");
    } else if (part_ == "file" && writer_) {
      if (writer_->Size() + static_cast<int64_t>(n) > meta_.Size) {
        return fail(400, "size mismatch: more bytes than the metadata's size");
      }
      if (auto st = writer_->Write(data, n); !st) failInternal(st.error());
    }
  }

  // `complete`: the body was read whole and its closing boundary seen.
  void Finish(bool readOK, bool complete, httplib::Response& res);

 private:
  void fail(int status, std::string message) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
    message_ = std::move(message);
    writer_.reset();
  }
  // Keeps the error whole: its cause decides the answer (a full disk is not a bare 500).
  void failInternal(Error e) {
    if (failed_) return;
    internal_ = e;
    fail(500, e.Message());
  }
  void startFile();

  App& app_;
  User user_;
  Repo repo_;
  std::string part_;
  std::string metaText_;
  PushMetadata meta_;
  std::unique_ptr<BlobWriter> writer_;
  bool sawMetadata_ = false;
  bool sawFile_ = false;
  bool failed_ = false;
  int status_ = 0;
  std::string message_;
  std::optional<Error> internal_;
};

void Upload::startFile() {
  if (sawFile_) return fail(400, "more than one file part");
  sawFile_ = true;
  if (!sawMetadata_) return fail(400, "the metadata part must come before the file part");
  auto meta = parseMetadata(metaText_);
  if (!meta) return fail(400, meta.error().Message());
  meta_ = std::move(*meta);
  if (meta_.Size > kMaxFileSize) return fail(413, "file too large: the limit is 100 MiB");
  if (auto quota = app_.Opts().QuotaBytes) {
    // Checked again when the file is stored; this saves receiving a file that cannot fit.
    auto usage = app_.Data().UsageWithout(user_.ID, repo_.ID, meta_.Path);
    if (!usage) return failInternal(usage.error());
    if (*usage + meta_.Size > *quota) return fail(413, "quota_exceeded");
  }
  auto writer = app_.Data().Blobs().Create();
  if (!writer) return failInternal(writer.error());
  writer_ = std::move(*writer);
}

void Upload::Finish(bool readOK, bool complete, httplib::Response& res) {
  if (!readOK && res.status == 413) return SendReadError(res);
  if (failed_) {
    if (internal_) return SendInternalError(res, *internal_);
    return SendError(res, status_, message_);
  }
  if (!readOK) return SendReadError(res);
  if (!complete) return SendError(res, 400, "malformed multipart body");
  if (!sawMetadata_) return SendError(res, 400, "missing metadata part");
  if (!sawFile_) return SendError(res, 400, "missing file part");
  if (writer_->Size() != meta_.Size) {
    return SendError(res, 400,
                     "size mismatch: metadata says " + std::to_string(meta_.Size) +
                         " bytes, received " + std::to_string(writer_->Size()));
  }
  auto sha = writer_->Finish();
  if (!sha) return SendInternalError(res, sha.error());
  if (*sha != meta_.SHA256) return SendError(res, 400, "sha256 mismatch: received " + *sha);
  StoredFile file{"",           repo_.ID,      meta_.Path,
                  meta_.SHA256, meta_.Size,    meta_.LastModified,
                  meta_.Vis,    meta_.Caption, meta_.SortOrder};
  auto stored = app_.Data().PutFile(user_.ID, std::move(file), *writer_, app_.Opts().QuotaBytes);
  if (!stored) {
    if (stored.error().Find<QuotaExceeded>()) return SendError(res, 413, "quota_exceeded");
    return SendInternalError(res, stored.error());
  }
  OrderedJson out;
  out["ok"] = true;
  out["file"] = FileJSON(*stored);
  SendJSON(res, 200, out);
}

void push(App& app, const httplib::Request& req, httplib::Response& res,
          const httplib::ContentReader& reader) {
  auto owned = RequireOwnedRepo(app, req, req.matches[1], res);
  if (!owned) {
    if (!DrainBody(req, reader)) SendReadError(res);
    return;
  }
  auto boundary = MultipartBoundary(req.get_header_value("Content-Type"));
  if (!boundary) {
    if (!DrainBody(req, reader)) return SendReadError(res);
    return SendError(res, 400, "expected a multipart/form-data body");
  }
  // The HTTP library runs its own (much slower) form parser whenever the request says
  // multipart; relabelling the body, which it checks at read time, hands the raw bytes to ours.
  // The request object is not const where the library owns it.
  auto& raw = const_cast<httplib::Request&>(req);
  raw.headers.erase("Content-Type");
  raw.set_header("Content-Type", "application/octet-stream");

  Upload upload(app, std::move(owned->first), std::move(owned->second));
  MultipartReader form(
      *boundary, [&](const MultipartPart& part) { upload.OnPart(part); },
      [&](const char* data, size_t n) { upload.OnData(data, n); });
  // A malformed form is still read to its end, so that the answer reaches the client.
  bool ok = reader([&](const char* data, size_t n) {
    form.Feed(data, n);
    return true;
  });
  upload.Finish(ok, form.Done(), res);
}

}  // namespace

void RegisterPushRoute(httplib::Server& srv, App& app) {
  srv.Post(R"(/api/sync/([^/]+)/push)",
           [&app](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { push(app, req, res, reader); });
}

}  // namespace kiv::server
