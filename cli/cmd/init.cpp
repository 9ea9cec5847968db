// init: binds a folder to a server repo and seeds the first index.
#include <fmt/format.h>

#include "api/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "cmd/exitcodes.h"
#include "cmd/login_input.h"
#include "cmd/root.h"
#include "cmd/shared.h"

namespace kiv::cmd {

namespace {

// Flag names, used both to declare the flags and to read them from the Invocation.
constexpr char kRepo[] = "repo";
constexpr char kName[] = "name";
constexpr char kForce[] = "force";

// One run of init: where it reports and what was asked for.
struct InitRun {
  const Env& E;
  // Slug and Name refer into the Invocation's maps, so an InitRun must not outlive the Invocation
  // it was built from.
  const std::string& Slug;  // --repo
  const std::string& Name;  // --name
  bool Force = false;

  // Prints the message as an error and returns the generic failure status for the caller to
  // return.
  int fail(const std::string& msg) const {
    E.Out.Error(msg);
    return kExitFailure;
  }
};

// The numbered menu; written straight to standard output, not through the printer.
Result<api::Repo> pickRepo(const Context& ctx, const std::vector<api::Repo>& repos) {
  std::string menu = "Select a repo to bind this folder to:\n";
  for (size_t i = 0; i < repos.size(); ++i) {
    // Numbered from 1 for the user; a choice n picks repos[n-1].
    menu += fmt::format("  {}) {} ({}) [{}]\n", i + 1, repos[i].Name, repos[i].Slug,
                        repos[i].Visibility);
  }
  menu += "Enter number: ";
  (void)WriteAll(1, menu, "standard output");
  auto read = readLine(&ctx);
  // A failed read is taken as cancellation, whatever stopped it.
  if (!read) return Fail(Context::CancelledErr());
  std::string line = *read;
  size_t pos = 0;
  long n = 0;
  // std::stol throws on text with no number or one out of range; either is an invalid selection.
  try {
    n = std::stol(line, &pos, 10);
  } catch (const std::exception&) {
    return Fail("invalid selection");
  }
  // pos must reach the end so trailing text such as "2x" is refused, and n must fall in 1..size;
  // with three repos, 0 and 4 are refused.
  if (pos != line.size() || n < 1 || static_cast<size_t>(n) > repos.size()) {
    return Fail("invalid selection");
  }
  return repos[static_cast<size_t>(n - 1)];
}

Result<api::Repo> resolveRepoForInit(const Context& ctx, const api::Client& client,
                                     const std::string& slug, const std::string& name, bool json) {
  auto repos = client.ListRepos(ctx);
  if (!repos) return Fail(repos.error());
  // With a slug, an existing repo of that slug is used, else one is created with --name and that
  // slug.
  if (!slug.empty()) {
    for (const auto& r : *repos) {
      if (r.Slug == slug) return r;
    }
    auto created = client.CreateRepo(ctx, name, slug);
    if (!created) {
      // The slug appears JSON-quoted in the message.
      return Fail(Error::Wrap("could not create repo " + DumpJSON(Json(slug)), created.error()));
    }
    return *created;
  }
  // Without a slug, a single repo is taken as it is, none is an error, and several need a choice,
  // which JSON mode cannot prompt for.
  if (repos->size() == 1) return repos->front();
  if (repos->empty()) return Fail("no repos found; pass --repo <slug> to create one");
  if (json) return Fail("multiple repos exist; pass --repo <slug>");
  return pickRepo(ctx, *repos);
}

// Falls back to the bound slug when the bound repo ID is not among the listed repos.
std::string currentName(const std::vector<api::Repo>& repos, const repo::Config& cfg) {
  for (const auto& r : repos) {
    if (r.ID == cfg.RepoID) return r.Name;
  }
  return cfg.Slug;
}

// True only when the requested slug names a listed repo whose ID is the bound one; an unknown slug
// counts as a different repo.
bool requestIsCurrent(const std::string& slug, const std::vector<api::Repo>& repos,
                      const repo::Config& cfg) {
  if (slug.empty()) return false;
  for (const auto& r : repos) {
    if (r.Slug == slug) return r.ID == cfg.RepoID;
  }
  return false;
}

// The first index: every local file that the server holds with the same content. The scan did
// not hash: only files the server also holds, at the same size, are read, so binding a large
// folder to a new repo reads nothing.
OrExit<repo::Index> seedIndex(output::Printer& out, const Context& ctx, api::Client& client,
                              const std::string& folder,
                              const std::vector<sync::ManifestEntry>& manifest) {
  repo::Index index;
  auto files = client.GetServerManifest(ctx);
  // Failing to fetch the server list is not fatal except on cancellation: init goes on with an
  // empty index and a warning.
  if (!files) {
    if (ctx.Cancelled()) return std::unexpected(kExitInterrupted);
    if (api::IsNetwork(files.error())) {
      out.Warn("Server unreachable. Initializing with empty index.");
    } else {
      out.Warn("Could not fetch server manifest: " + files.error().Message());
    }
    return index;
  }
  // Keys are views into the fetched list's paths, which stay valid because that list lives to the
  // end of the function.
  std::map<std::string_view, const api::ServerFile*> server;
  // emplace keeps the first entry for a repeated path.
  for (const auto& f : *files) server.emplace(f.Path, &f);
  for (const auto& e : manifest) {
    auto it = server.find(e.Path);
    // A size mismatch proves different content, so the file is skipped without reading it; only
    // same-size files are hashed.
    if (it == server.end() || it->second->Size != e.Size) continue;
    // Checked before each hash, so an interrupt stops the loop between files.
    if (ctx.Cancelled()) return std::unexpected(kExitInterrupted);
    auto sha = sync::HashFile(folder + "/" + e.Path);
    // An unreadable file only loses its index entry; init continues.
    if (!sha) {
      out.Warn("Skipping " + e.Path + ": " + sha.error().Message());
      continue;
    }
    // Only an exact hash match is indexed, taking the server's hash and file ID.
    if (*sha == it->second->SHA256) index[e.Path] = {it->second->SHA256, it->second->FileID};
  }
  return index;
}

// The way back from a damaged binding or index: a fresh index of the files both sides already
// hold, recorded as a first init records them.
OrExit<repo::Index> rebuildIndex(const InitRun& run, const Context& ctx, api::Client client,
                                 const std::string& folder, const std::string& repoID) {
  // client is a copy, so pointing it at repoID leaves the caller's client unchanged.
  client.WithRepo(repoID);
  sync::IgnoreMatcher matcher = loadIgnoreMatcher(folder);
  // HashContents false: sizes are enough here, because seedIndex hashes only the candidates.
  auto manifest =
      sync::BuildManifest(folder, &matcher, printerWarn(run.E.Out), {.HashContents = false});
  if (!manifest) {
    return std::unexpected(run.fail("Failed to scan folder: " + manifest.error().Message()));
  }
  return seedIndex(run.E.Out, ctx, client, folder, *manifest);
}

// --force on a folder bound to the requested repo whose index cannot be read.
int rebuildCurrentIndex(const InitRun& run, const Context& ctx, const api::Client& client,
                        const repo::Repo& r, const repo::Config& cfg, const std::string& name) {
  // The folder keeps its binding; only the index is rebuilt against the repo it already names.
  auto index = rebuildIndex(run, ctx, client, r.Root, cfg.RepoID);
  if (!index) return index.error();
  if (auto s = repo::SaveIndex(r, *index); !s) {
    return run.fail("Could not reset index: " + s.error().Message());
  }
  if (run.E.JSON) {
    // JSON mode reports only the indexed count.
    run.E.Out.EmitInitComplete(static_cast<int64_t>(index->size()));
  } else {
    run.E.Out.Success(fmt::format(
        "Rebuilt the index of '{}' ({}); {} files indexed. Run 'kiv sync' to reconcile.", name,
        cfg.Slug, index->size()));
  }
  return kExitOK;
}

// --force --repo: binds the folder to the requested repo. A working binding gets an empty
// index; a damaged one (`repaired`) is replaced, and the index records the files both sides
// already hold, so that the next sync transfers none of them.
int relink(const InitRun& run, const Context& ctx, const api::Client& client, const repo::Repo& r,
           repo::Config cfg, const std::string& serverURL, bool repaired) {
  output::Printer& out = run.E.Out;
  auto chosen = resolveRepoForInit(ctx, client, run.Slug, run.Name, run.E.JSON);
  if (!chosen) return exitForRepoError(out, ctx, chosen.error(), "Could not select a repo");
  repo::Index index;
  // Only a damaged binding gets a seeded index; rebinding a working folder saves the empty index,
  // wiping the old one.
  if (repaired) {
    auto seeded = rebuildIndex(run, ctx, client, r.Root, chosen->ID);
    if (!seeded) return seeded.error();
    index = std::move(*seeded);
  }
  // cfg arrives by value, a fresh Config for a damaged binding and the old one otherwise, and only
  // these three fields change.
  cfg.RepoID = chosen->ID;
  cfg.Slug = chosen->Slug;
  cfg.ServerURL = serverURL;
  // The config is written before the index, and a failure of either stops with the generic status.
  if (auto s = repo::SaveConfig(r, cfg); !s) {
    return run.fail("Could not update .kiv config: " + s.error().Message());
  }
  if (auto s = repo::SaveIndex(r, index); !s) {
    return run.fail("Could not reset index: " + s.error().Message());
  }
  if (run.E.JSON) {
    out.EmitInitComplete(static_cast<int64_t>(index.size()));
  } else if (repaired) {
    out.Success(
        fmt::format("Re-linked to '{}' ({}); {} files indexed. Run 'kiv sync' to "
                    "reconcile.",
                    chosen->Name, chosen->Slug, index.size()));
  } else {
    out.Success(
        fmt::format("Re-linked to '{}' ({}); local index wiped. Run 'kiv sync' to reconcile.",
                    chosen->Name, chosen->Slug));
  }
  return kExitOK;
}

// The folder is bound already: confirm, refuse, or (with --force) re-link it. --force also
// repairs a binding or an index that cannot be read.
int reinitExistingRepo(const InitRun& run, const Context& ctx, const api::Client& client,
                       const std::string& folder, const std::string& serverURL) {
  output::Printer& out = run.E.Out;
  auto r = repo::Open(folder);
  if (!r) return run.fail("Could not open .kiv repository: " + r.error().Message());
  auto cfg = readBinding(*r);
  if (!cfg) {
    // An unreadable binding is repaired only with both --force and --repo; the relink then starts
    // from an empty Config.
    if (!run.Force || run.Slug.empty()) return bindingFailure(out, cfg.error());
    return relink(run, ctx, client, *r, repo::Config{}, serverURL, true);
  }
  auto repos = client.ListRepos(ctx);
  if (!repos) return exitForRepoError(out, ctx, repos.error(), "Could not list repos");
  std::string name = currentName(*repos, *cfg);
  // No slug, or the slug of the repo already bound: the binding stands, and only the index is
  // checked.
  if (run.Slug.empty() || requestIsCurrent(run.Slug, *repos, *cfg)) {
    if (auto index = repo::LoadIndex(*r); !index) {
      // --force rebuilds an unreadable index in place; without it the index error is reported.
      if (!run.Force) return indexFailure(out, *r, index.error());
      return rebuildCurrentIndex(run, ctx, client, *r, *cfg, name);
    }
    if (run.E.JSON) {
      out.Info("already linked to " + name);
    } else {
      out.Info(fmt::format("This folder is already linked to '{}' ({}). Nothing to do.", name,
                           cfg->Slug));
    }
    return kExitOK;
  }
  // A different repo without --force is refused with the already_linked code, leaving binding and
  // index untouched.
  if (!run.Force) {
    out.ErrorCode(
        fmt::format("This folder is already linked to '{}' ({}). Pass --force to rebind (its "
                    "local index is wiped; files on disk are untouched).",
                    name, cfg->Slug),
        "already_linked");
    return kExitFailure;
  }
  return relink(run, ctx, client, *r, *cfg, serverURL, false);
}

int runInit(const Env& env, const Invocation& inv) {
  output::Printer& out = env.Out;
  InitRun run{
      .E = env, .Slug = inv.String(kRepo), .Name = inv.String(kName), .Force = inv.Bool(kForce)};
  auto folder = resolveFolder(out, inv.Args);
  if (!folder) return folder.error();
  std::string token = loadToken(env);
  // A missing token stops the run before any server request.
  if (token.empty()) return exitAuthRequired(out);
  std::string serverURL = env.ServerURL();
  Context ctx;
  SignalScope signals(ctx);
  api::Client client = api::NewClient(serverURL, token);
  // An already-bound folder takes the rebind path and never reaches repo::Init below.
  if (repo::IsRepo(*folder)) return reinitExistingRepo(run, ctx, client, *folder, serverURL);

  out.Progress("Initializing repository...");
  auto chosen = resolveRepoForInit(ctx, client, run.Slug, run.Name, env.JSON);
  if (!chosen) {
    // Errors map to exit statuses in this order: cancellation, unauthorized, network, then the
    // generic failure.
    if (ctx.Cancelled()) return kExitInterrupted;
    if (api::IsUnauthorized(chosen.error())) return exitAuthRequired(out);
    out.Error("Could not select a repo: " + chosen.error().Message());
    return api::IsNetwork(chosen.error()) ? kExitNetwork : kExitFailure;
  }
  // The client is pointed at the chosen repo before seedIndex fetches its server manifest.
  client.WithRepo(chosen->ID);
  sync::IgnoreMatcher matcher = loadIgnoreMatcher(*folder);
  auto manifest = sync::BuildManifest(*folder, &matcher, printerWarn(out), {.HashContents = false});
  if (!manifest) return run.fail("Failed to scan folder: " + manifest.error().Message());
  // The index is seeded before repo::Init writes .kiv, so a cancelled or failed scan leaves the
  // folder unbound.
  auto index = seedIndex(out, ctx, client, *folder, *manifest);
  if (!index) return index.error();
  auto r = repo::Init(*folder, serverURL, chosen->ID, chosen->Slug);
  if (!r) return run.fail("Failed to initialize: " + r.error().Message());
  // An empty index is not written; the repository from repo::Init is left as it is.
  if (!index->empty()) {
    if (auto s = repo::SaveIndex(*r, *index); !s) {
      return run.fail("Failed to save index: " + s.error().Message());
    }
  }
  if (env.JSON) {
    out.EmitInitComplete(static_cast<int64_t>(index->size()));
    return kExitOK;
  }
  out.Success(fmt::format("Initialized .kiv repository bound to '{}' ({} files indexed)",
                          chosen->Slug, index->size()));
  // The hint depends on whether the scan found any local files.
  out.Info(manifest->empty() ? "Run 'kiv sync' to synchronize with the server."
                             : "Run 'kiv sync' to push your files to the server.");
  return kExitOK;
}

}  // namespace

// --force matters only on an already-bound folder; a new folder ignores it.
Command InitCommand() {
  return Command{
      .Use = "init [folder]",
      .Short = "Initialize a .kiv repository bound to a repo",
      .Args = ArgRule::AtMost,
      .N = 1,
      .Flags = {{kRepo, 0, "Repo slug to bind this folder to (created if it doesn't exist)",
                 FlagKind::String},
                {kName, 0, "Display name for a newly created repo (defaults to the slug)",
                 FlagKind::String},
                {kForce, 0,
                 "Rebind an already-linked folder to a different repo (wipes the local index; "
                 "files on disk are untouched)",
                 FlagKind::Bool}},
      .Run = runInit,
  };
}

}  // namespace kiv::cmd
