/*
 * Repository calls: each sends its request through doJSON, decodes the answer with Decode and
 * passes any transport or decoding failure up unchanged.
 */
#include "api/client.h"

namespace kiv::api {

Result<std::vector<Repo>> Client::ListRepos(const Context& ctx) const {
  auto r = Decode<ListReposResponse>(doJSON(ctx, "GET", "/api/repos", nullptr));
  if (!r) return Fail(std::move(r.error()));
  return std::move(r->Repos);
}

Result<Repo> Client::CreateRepo(const Context& ctx, const std::string& displayName,
                                const std::string& slug) const {
  // Empty names are left out of the body.
  OrderedJson body = ToJSON(CreateRepoRequest{.DisplayName = displayName, .Slug = slug});
  auto r = Decode<CreateRepoResponse>(doJSON(ctx, "POST", "/api/repos", &body));
  if (!r) return Fail(std::move(r.error()));
  return std::move(r->Repo);
}

}  // namespace kiv::api
