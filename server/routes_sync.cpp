// The repo-scoped file endpoints besides push: manifest, download and deletions.
#include <vector>

#include "server/app.h"
#include "server/http_util.h"

namespace kiv::server {
namespace {

void manifest(App& app, const httplib::Request& req, httplib::Response& res) {
  auto user = RequireUser(app, req, res);
  if (!user) return;
  auto repo = RequireRepo(app, *user, req.matches[1], res);
  if (!repo) return;
  auto files = app.Data().ListFiles(repo->ID);
  if (!files) return SendInternalError(res, files.error());
  OrderedJson out;
  out["files"] = OrderedJson::array();
  for (const StoredFile& f : *files) out["files"].push_back(FileJSON(f));
  SendJSON(res, 200, out);
}

void pull(App& app, const httplib::Request& req, httplib::Response& res) {
  auto user = RequireUser(app, req, res);
  if (!user) return;
  auto repo = RequireRepo(app, *user, req.matches[1], res);
  if (!repo) return;
  auto opened = app.Data().OpenFileByID(repo->ID, req.matches[2]);
  if (!opened) return SendInternalError(res, opened.error());
  if (!*opened) return SendError(res, 404, "file not found");
  StreamFile(res, **opened, "application/octet-stream");
}

void commit(App& app, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) {
  auto body = ReadJSONObject(req, res, reader);
  if (!body) return;
  auto user = RequireUser(app, req, res);
  if (!user) return;
  auto repo = RequireRepo(app, *user, req.matches[1], res);
  if (!repo) return;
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
  auto deleted = app.Data().DeletePaths(repo->ID, paths);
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
