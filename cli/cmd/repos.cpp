/*
 * Lists the signed-in user's repos: it loads the stored token, asks the server for them and hands
 * each one's ID, slug, name and visibility to the printer.
 */
#include "api/errors.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/shared.h"

namespace kiv::cmd {

namespace {

int runRepos(const Env& env, const Invocation&) {
  std::string token = loadToken(env);
  if (token.empty()) return exitAuthRequired(env.Out);
  Context ctx;  // no signal handling: an interrupt ends the process the default way
  api::Client client = api::NewClient(env.ServerURL(), token);
  auto repos = client.ListRepos(ctx);
  if (!repos) {
    // A token the server rejects gets the same not-logged-in exit as a missing one, not a generic
    // failure.
    if (api::IsUnauthorized(repos.error())) return exitAuthRequired(env.Out);
    env.Out.Error("Failed to list repos: " + repos.error().Message());
    return kExitFailure;
  }
  std::vector<output::RepoInfo> infos;
  for (const auto& r : *repos) infos.push_back({r.ID, r.Slug, r.Name, r.Visibility});
  env.Out.Repos(infos);
  return kExitOK;
}

}  // namespace

Command ReposCommand() {
  return Command{.Use = "repos", .Short = "List your repos", .Run = runRepos};
}

}  // namespace kiv::cmd
