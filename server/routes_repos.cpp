// Listing and creating the signed-in user's repos.
#include "server/app.h"
#include "server/http_util.h"

namespace kiv::server {
namespace {

// Lists every repo of the signed-in user. The array is set before the loop, so a user with no
// repos gets {"repos":[]} rather than a null member.
void listRepos(App& app, const httplib::Request& req, httplib::Response& res) {
  auto user = RequireUser(app, req, res);
  if (!user) return;
  auto repos = app.Data().ListRepos(user->ID);
  if (!repos) return SendInternalError(res, repos.error());
  OrderedJson out;
  out["repos"] = OrderedJson::array();
  for (const Repo& r : *repos) out["repos"].push_back(RepoJSON(r));
  SendJSON(res, 200, out);
}

void createRepo(App& app, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
  auto body = ReadJSONObject(req, res, reader);
  if (!body) return;
  auto user = RequireUser(app, req, res);
  if (!user) return;
  bool bad = false;
  std::string name = StringMember(*body, "displayName", &bad).value_or("");
  std::string slug = StringMember(*body, "slug", &bad).value_or("");
  if (bad) return SendError(res, 400, "displayName and slug must be strings");
  // One field may be left out and is derived from the other: {"displayName":"My Photos"} gives
  // slug "my-photos"; {"slug":"trips"} gives the display name "trips".
  if (name.empty() && slug.empty()) return SendError(res, 400, "displayName or slug is required");
  if (!slug.empty() && !IsValidSlug(slug)) {
    return SendError(res, 400,
                     "invalid slug: 1-64 chars of lowercase letters, numbers and -, not starting "
                     "or ending with -");
  }
  // The limit counts bytes, not characters. A name of only punctuation still passes and gets the
  // slug "repo" from DeriveSlug.
  if (name.size() > 256) return SendError(res, 400, "displayName is longer than 256 bytes");
  auto repo = app.Data().CreateRepo(user->ID, slug.empty() ? DeriveSlug(name) : slug,
                                    name.empty() ? slug : name);
  if (!repo) return SendInternalError(res, repo.error());
  OrderedJson out;
  out["repo"] = RepoJSON(*repo);
  // 201 because a new repo was made.
  SendJSON(res, 201, out);
}

}  // namespace

void RegisterRepoRoutes(httplib::Server& srv, App& app) {
  srv.Get("/api/repos", [&app](const httplib::Request& req, httplib::Response& res) {
    listRepos(app, req, res);
  });
  srv.Post("/api/repos",
           [&app](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { createRepo(app, req, res, reader); });
}

}  // namespace kiv::server
