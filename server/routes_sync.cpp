// The repo-scoped file endpoints besides push: manifest, download and deletions.
#include <cstdio>
#include <memory>
#include <vector>

#include "server/app.h"
#include "server/http_util.h"

namespace kiv::server {
namespace {

// Bytes of the listing gathered before each write to the connection.
constexpr size_t kListingChunk = 64 * 1024;

// The listing, {"files":[...]} with FileJSON records, byte for byte the compact encoding of
// that document, is written as its rows are read: a worker holds one chunk of it, never the
// whole, whatever the size of the repo. A read that fails once the answer has begun can only
// cut the connection, which clients see as an incomplete answer.
void manifest(App& app, const httplib::Request& req, httplib::Response& res) {
  auto owned = RequireOwnedRepo(app, req, req.matches[1], res);
  if (!owned) return;
  const Repo& repo = owned->second;
  auto listing = app.Data().OpenListing(repo.ID);
  if (!listing) return SendInternalError(res, listing.error());
  struct Stream {
    std::unique_ptr<FileListing> listing;
    bool begun = false;
    bool any = false;
  };
  auto stream = std::make_shared<Stream>(Stream{std::move(*listing)});
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json",
      [stream](size_t, httplib::DataSink& sink) {
        std::string out;
        if (!stream->begun) out = R"({"files":[)";
        stream->begun = true;
        while (out.size() < kListingChunk) {
          auto f = stream->listing->Next();
          if (!f) {
            std::fprintf(stderr, "kiv-server: listing: %s\n", f.error().Message().c_str());
            return false;
          }
          if (!*f) {
            out += "]}";
            if (!sink.write(out.data(), out.size())) return false;
            sink.done();
            return true;
          }
          if (stream->any) out += ',';
          stream->any = true;
          out += DumpJSON(FileJSON(**f));
        }
        return sink.write(out.data(), out.size());
      },
      // Gives the read connection back as soon as the answer is out, or has failed.
      [stream](bool) { stream->listing.reset(); });
}

void pull(App& app, const httplib::Request& req, httplib::Response& res) {
  auto owned = RequireOwnedRepo(app, req, req.matches[1], res);
  if (!owned) return;
  const Repo& repo = owned->second;
  auto opened = app.Data().OpenFileByID(repo.ID, req.matches[2]);
  if (!opened) return SendInternalError(res, opened.error());
  if (!*opened) return SendError(res, 404, "file not found");
  StreamFile(res, std::move(**opened), "application/octet-stream");
}

void commit(App& app, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) {
  auto body = ReadJSONObject(req, res, reader);
  if (!body) return;
  auto owned = RequireOwnedRepo(app, req, req.matches[1], res);
  if (!owned) return;
  const Repo& repo = owned->second;
  std::vector<std::string> paths;
  auto it = body->find("deletedPaths");
  if (it != body->end() && !it->is_null()) {
    if (!it->is_array()) return SendError(res, 400, "deletedPaths must be a list of paths");
    for (const Json& p : *it) {
      if (!p.is_string()) return SendError(res, 400, "deletedPaths must be a list of paths");
      const auto& path = p.get_ref<const std::string&>();
      if (auto ok = ValidatePath(path); !ok) {
        return SendError(res, 400, "invalid path: " + ok.error().Message());
      }
      paths.push_back(path);
    }
  }
  auto deleted = app.Data().DeletePaths(repo.ID, paths);
  if (!deleted) return SendInternalError(res, deleted.error());
  OrderedJson out;
  out["ok"] = true;
  out["deleted"] = *deleted;
  SendJSON(res, 200, out);
}

}  // namespace

void RegisterSyncRoutes(httplib::Server& srv, App& app) {
  srv.Get(R"(/api/sync/([^/]+)/server-manifest)",
          [&app](const httplib::Request& req, httplib::Response& res) { manifest(app, req, res); });
  srv.Get(R"(/api/sync/([^/]+)/pull/([^/]+))",
          [&app](const httplib::Request& req, httplib::Response& res) { pull(app, req, res); });
  srv.Post(R"(/api/sync/([^/]+)/commit)",
           [&app](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { commit(app, req, res, reader); });
}

}  // namespace kiv::server
