// sync: both directions in one run, with conflicts stopped or resolved by strategy.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <unordered_set>

#include "base/fs.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/transfer.h"
#include "repo/rebuild_index.h"
#include "repo/stamps.h"
#include "sync/download.h"
#include "sync/engine.h"
#include "sync/safepath.h"

namespace kiv::cmd {

namespace {

constexpr char kDryRun[] = "dry-run";
constexpr char kResolve[] = "resolve";
constexpr char kOnly[] = "only";
constexpr char kAllowMassDelete[] = "allow-mass-delete";

struct SyncRun {
  const Env& E;
  const Invocation& Inv;
  Prepared P;
  std::vector<sync::ManifestEntry> Manifest;  // as scanned; after the transfers, as they left it
  sync::FileStamps Stamps;  // of the scan: what downloads and deletions expect to find
  sync::SyncPlan Plan;
  std::optional<sync::ResolveStrategy> Strategy;
  int64_t Resolved = 0;
  std::set<std::string> Excluded;       // kept out of the new index
  std::set<std::string> KeepOld;        // keep their previous index entry
  std::vector<api::ServerFile> Server;  // as listed; after the transfers, as they left it
  std::set<std::string> MovedAside;     // downloads then expect no file there
  repo::Transfers Transferred;
  std::set<std::string> Planned;  // every path the plan acts on, resolved conflicts included
  std::vector<std::string> Pulled, Pushed, DeletedLocal;
};

std::vector<output::SyncPlanEntry> planEntries(const sync::SyncPlan& plan) {
  std::vector<output::SyncPlanEntry> entries;
  for (const auto* list :
       {&plan.ToPush, &plan.ToPull, &plan.ToDeleteServer, &plan.ToDeleteLocal, &plan.Conflicts}) {
    for (const auto& a : *list) entries.push_back({a.Path, std::string(sync::ToString(a.Action))});
  }
  return entries;
}

int stopOnConflicts(const Env& env, const sync::SyncPlan& plan) {
  for (const auto& c : plan.Conflicts) {
    env.Out.SyncConflictEvent(c.Path, c.ConflictType ? sync::ToString(*c.ConflictType) : "");
  }
  env.Out.SyncConflictsBlocking(plan.ConflictPaths());
  if (!env.JSON) {
    (void)WriteAll(1,
                   "\nResolve with one of:\n"
                   "  --resolve keep-mine    Push your local version to the server\n"
                   "  --resolve keep-theirs  Download the server version (overwrites local)\n"
                   "  --resolve keep-both    Keep both: local file renamed with _ prefix, "
                   "server version downloaded\n",
                   "standard output");
  }
  return kExitFailure;
}

// With keep-both, every download that would replace different local content first moves
// the local file aside. A failed move drops that download, so nothing local is lost.
void moveAsideBeforeDownloads(SyncRun& run) {
  repo::LocalHashes local = hashesOf(run.Manifest);
  const std::set<std::string> reserved = serverPaths(run.Server);  // never taken by a moved file
  std::erase_if(run.Plan.ToPull, [&](const sync::SyncAction& a) {
    auto it = local.find(a.Path);
    if (it == local.end() || it->second == a.SHA256) return false;
    auto moved = sync::MoveAside(run.P.Folder, a.Path, reserved);
    if (moved) {
      run.E.Out.SyncResolvedEvent(a.Path, "keep-both", *moved);
      run.MovedAside.insert(a.Path);
      return false;
    }
    run.E.Out.Warn(moved.error().Message());
    run.KeepOld.insert(a.Path);
    return true;
  });
}

std::optional<int> pullPhase(const Context& ctx, api::Client& client, SyncRun& run) {
  if (run.Plan.ToPull.empty()) return std::nullopt;
  // The plan's downloads move into `files`, which says it all from here.
  auto files = downloadList(std::move(run.Plan.ToPull), run.Server, run.Stamps, run.MovedAside);
  PrinterStatus status{run.E.Out};
  sync::Engine engine = transferEngine(client, status, run.Inv, files.size());
  sync::PullOutcome outcome = engine.RunPull(ctx, run.P.Folder, files);
  if (!outcome.Status) {
    return phaseFailure(run.E.Out, ctx, outcome.Status.error(), "Pull phase failed");
  }
  run.Pulled = std::move(outcome.Pulled);
  run.KeepOld.insert(outcome.Skipped.begin(), outcome.Skipped.end());
  std::unordered_set<std::string_view> pulled(run.Pulled.begin(), run.Pulled.end());
  for (auto& f : files) {
    if (pulled.contains(f.Path)) {
      run.Transferred[f.Path] = {std::move(f.SHA256), std::move(f.FileID)};
    } else if (!run.KeepOld.contains(f.Path)) {
      run.Excluded.insert(f.Path);  // skipped by the engine as unsafe
    }
  }
  return std::nullopt;
}

std::optional<int> pushPhase(const Context& ctx, api::Client& client, SyncRun& run) {
  if (run.Plan.ToPush.empty()) return std::nullopt;
  std::map<std::string_view, const sync::ManifestEntry*> local;
  for (const auto& e : run.Manifest) local.emplace(e.Path, &e);
  std::vector<sync::PushChange> changes;
  changes.reserve(run.Plan.ToPush.size());
  for (auto& a : run.Plan.ToPush) {  // the plan's uploads are not needed after this
    auto it = local.find(a.Path);
    if (it == local.end()) continue;  // keep-mine on a local deletion: nothing to send
    changes.push_back({std::move(a.Path), std::move(a.SHA256), it->second->Size,
                       it->second->LastModified, it->second->Visibility});
  }
  std::vector<sync::SyncAction>().swap(run.Plan.ToPush);
  std::map<std::string_view, const sync::ManifestEntry*>().swap(local);
  PrinterStatus status{run.E.Out};
  sync::Engine engine = transferEngine(client, status, run.Inv, changes.size());
  auto pushed =
      engine.RunPush(ctx, run.P.Folder, changes, run.P.Settings ? &*run.P.Settings : nullptr);
  if (!pushed) return handlePushError(run.E.Out, ctx, pushed.error(), "Push phase failed");
  run.Pushed.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    run.Transferred[changes[i].Path] = {std::move(changes[i].SHA256), std::move((*pushed)[i])};
    run.Pushed.push_back(std::move(changes[i].Path));
  }
  return std::nullopt;
}

std::optional<int> deletePhases(const Context& ctx, api::Client& client, SyncRun& run) {
  output::Printer& out = run.E.Out;
  if (!run.Plan.ToDeleteServer.empty()) {
    out.DeleteProgress(static_cast<int64_t>(run.Plan.ToDeleteServer.size()));
    std::vector<std::string> paths;
    for (const auto& a : run.Plan.ToDeleteServer) paths.push_back(a.Path);
    auto deleted = client.CommitDeletions(ctx, paths);
    if (!deleted) return phaseFailure(out, ctx, deleted.error(), "Server delete failed");
  }
  if (!run.Plan.ToDeleteLocal.empty()) {
    out.DeleteLocalProgress(static_cast<int64_t>(run.Plan.ToDeleteLocal.size()));
    LocalDeletions removed =
        deleteLocalFiles(out, run.P.Folder, run.Plan.ToDeleteLocal, run.Stamps, false);
    run.DeletedLocal = std::move(removed.Gone);
    run.KeepOld.insert(removed.Skipped.begin(), removed.Skipped.end());
  }
  return std::nullopt;
}

// Brings the scan the run planned with up to date with what the run did to the folder.
void applyLocalChanges(SyncRun& run) {
  std::unordered_map<std::string_view, const std::string*> pulled;
  for (const auto& path : run.Pulled) pulled.emplace(path, &run.Transferred.at(path).SHA256);
  std::unordered_set<std::string_view> gone(run.DeletedLocal.begin(), run.DeletedLocal.end());
  std::erase_if(run.Manifest, [&](sync::ManifestEntry& e) {
    if (auto it = pulled.find(e.Path); it != pulled.end()) {
      e.SHA256 = *it->second;
      pulled.erase(it);
    }
    return gone.contains(e.Path);
  });
  for (const auto& [path, hash] : pulled) {
    run.Manifest.push_back({.Path = std::string(path), .SHA256 = *hash});
  }
}

// Brings the listing the run planned with up to date with what the run did on the server;
// false, with nothing changed, when an upload's answer did not name its stored file. The
// uploads' hashes and IDs move into the listing.
bool applyServerChanges(SyncRun& run) {
  std::unordered_map<std::string_view, repo::IndexEntry*> pushed;
  for (const auto& path : run.Pushed) {
    repo::IndexEntry& sent = run.Transferred.at(path);
    if (sent.FileID.empty()) return false;
    pushed.emplace(path, &sent);
  }
  std::unordered_set<std::string_view> deleted;
  for (const auto& a : run.Plan.ToDeleteServer) deleted.insert(a.Path);
  std::erase_if(run.Server, [&](api::ServerFile& f) {
    if (auto it = pushed.find(f.Path); it != pushed.end()) {
      f.SHA256 = std::move(it->second->SHA256);
      f.FileID = std::move(it->second->FileID);
      pushed.erase(it);
    }
    return deleted.contains(f.Path);
  });
  run.Server.reserve(run.Server.size() + pushed.size());
  for (const auto& [path, sent] : pushed) {
    run.Server.push_back({.Path = std::string(path),
                          .SHA256 = std::move(sent->SHA256),
                          .FileID = std::move(sent->FileID)});
  }
  return true;
}

// The index after the run comes from the scan and listing the run planned with, brought up to
// date with the run's own transfers and deletions: a second scan and listing would cost a big
// folder as much again as the whole run. What changed meanwhile on either side is seen by the
// next run: such a path keeps an entry both sides held, so it shows as the change it is. Only
// when an upload's answer did not name its stored file is the listing fetched again.
void rebuildIndex(const Context& ctx, api::Client& client, SyncRun& run) {
  // The transfers are over: of the plan only the server deletions are still reported.
  sync::FileStamps().swap(run.Stamps);
  for (auto* done : {&run.Plan.ToPush, &run.Plan.ToPull, &run.Plan.ToDeleteLocal,
                     &run.Plan.Conflicts, &run.Plan.ToUpdateIndex}) {
    std::vector<sync::SyncAction>().swap(*done);
  }
  applyLocalChanges(run);
  if (applyServerChanges(run)) {
    // Scan and listing now hold each transfer as both sides had it right after, which is what
    // the transfers would have settled the index to: keeping them too would only cost memory.
    repo::Transfers().swap(run.Transferred);
  } else {
    ServerListing server = client.GetServerManifest(ctx);
    if (!server) {
      run.E.Out.Warn("Could not refresh index: " + server.error().Message());
      return;
    }
    std::erase_if(*server,
                  [](const api::ServerFile& f) { return !sync::IsSafeRelativePath(f.Path); });
    run.Server = std::move(*server);
  }
  // What the run keeps as it was leaves the previous index first: that one lends its settled
  // entries to the new index.
  repo::Index keptOld;
  for (const auto& path : run.KeepOld) {
    if (auto old = run.P.Index.find(path); old != run.P.Index.end()) {
      keptOld.insert(run.P.Index.extract(old));
    }
  }
  const std::string& folder = run.P.Folder;
  repo::Index next = repo::RebuildIndex(
      run.Manifest, run.Server,
      [&](const std::string& path) {
        struct stat st;
        return stat((folder + "/" + path).c_str(), &st) == 0;
      },
      &run.P.Index);
  repo::LocalHashes local = hashesOf(run.Manifest);
  repo::KeepUnsettledEntries(next, run.P.Index, local, run.Server, run.Transferred);
  repo::KeepOneSidedEntries(next, run.P.Index, local, run.Server, run.Planned);
  for (const auto& path : run.KeepOld) {
    auto old = keptOld.find(path);
    if (old == keptOld.end())
      next.erase(path);
    else
      next[path] = std::move(old->second);
  }
  repo::DropEntries(next, run.Excluded);
  // What the new index was made from goes before its text is built: at 100,000 files that is
  // the run's peak otherwise.
  repo::LocalHashes().swap(local);
  std::vector<sync::ManifestEntry>().swap(run.Manifest);
  std::vector<api::ServerFile>().swap(run.Server);
  repo::Index().swap(run.P.Index);
  saveIndexOrWarn(run.E.Out, run.P.Repo, next);
}

// Fetches and plans; returns an exit status when the run ends before executing.
std::optional<int> planSync(const Context& ctx, std::future<ServerListing>& listing, SyncRun& run) {
  output::Printer& out = run.E.Out;
  out.Progress("Fetching server manifest...");
  ServerListing server = listing.get();
  if (!server) return fetchFailure(out, ctx, server.error(), "Sync failed");
  run.Excluded = dropUnsafePaths(out, *server, run.P.Index);
  run.Plan = sync::ComputeSyncPlan(run.Manifest, run.P.Index, *server);
  run.Server = std::move(*server);
  const std::vector<std::string>& only = run.Inv.List(kOnly);
  if (!only.empty()) run.Plan.FilterByPaths({only.begin(), only.end()});
  if (const std::string& resolve = run.Inv.String(kResolve); !resolve.empty()) {
    run.Strategy = sync::ResolveStrategyFromString(resolve);
    if (!run.Strategy) {
      std::vector<std::string> names = sync::ResolveStrategyNames();
      names.back().insert(0, "or ");
      out.Error(
          fmt::format("Invalid --resolve strategy: {} (use {})", resolve, fmt::join(names, ", ")));
      return kExitFailure;
    }
    if (run.Plan.HasConflicts()) {
      run.Resolved = static_cast<int64_t>(run.Plan.Conflicts.size());
      for (const auto& c : run.Plan.Conflicts) run.Planned.insert(c.Path);
      run.Plan.ResolveConflicts(*run.Strategy);
    }
  }
  const sync::SyncPlan& plan = run.Plan;
  for (const auto* list : {&plan.ToPush, &plan.ToPull, &plan.ToDeleteServer, &plan.ToDeleteLocal,
                           &plan.ToUpdateIndex}) {
    for (const auto& a : *list) run.Planned.insert(a.Path);
  }
  if (run.Inv.Bool(kDryRun)) {
    out.SyncPlanPreview({.ToPush = static_cast<int64_t>(plan.ToPush.size()),
                         .ToPull = static_cast<int64_t>(plan.ToPull.size()),
                         .ToDeleteServer = static_cast<int64_t>(plan.ToDeleteServer.size()),
                         .ToDeleteLocal = static_cast<int64_t>(plan.ToDeleteLocal.size()),
                         .Conflicts = static_cast<int64_t>(plan.Conflicts.size()),
                         .ConflictFiles = plan.ConflictPaths(),
                         .Entries = planEntries(plan)});
    return kExitOK;
  }
  if (plan.HasConflicts()) return stopOnConflicts(run.E, plan);
  if (plan.IsEmpty()) {
    out.Success("Everything up to date");
    return kExitOK;
  }
  return refuseMassDelete(out, plan.ToDeleteLocal.size(), run.P.Index.size(),
                          run.Inv.Bool(kAllowMassDelete));
}

int runSync(const Env& env, const Invocation& inv) {
  auto p = prepareTransfer(env, inv.Args);
  if (!p) return p.error();
  SyncRun run{.E = env, .Inv = inv, .P = std::move(*p)};
  Context ctx;
  SignalScope signals(ctx);
  sync::RemoveDownloadLeftovers(run.P.Folder);
  api::Client client = repoClient(run.P.Binding, env.ServerURL(), run.P.Token);
  std::future<ServerListing> listing = fetchListing(ctx, client);
  auto manifest =
      repo::ScanWithStamps(run.P.Folder, &run.P.Matcher, printerWarn(env.Out), &run.Stamps);
  if (!manifest) {
    env.Out.Error("Failed to build manifest: " + manifest.error().Message());
    ctx.Cancel();  // the listing is not needed any more
    return kExitFailure;
  }
  run.Manifest = std::move(*manifest);
  if (auto done = planSync(ctx, listing, run)) return *done;
  if (run.Strategy == sync::ResolveStrategy::KeepBoth) moveAsideBeforeDownloads(run);
  auto inTheWay =
      dropDownloadsOverUnsyncedFiles(env.Out, run.P.Folder, run.Manifest, run.Plan.ToPull);
  run.Excluded.insert(inTheWay.begin(), inTheWay.end());
  if (auto failed = pullPhase(ctx, client, run)) return *failed;
  if (auto failed = pushPhase(ctx, client, run)) return *failed;
  if (auto failed = deletePhases(ctx, client, run)) return *failed;
  rebuildIndex(ctx, client, run);
  std::vector<std::string> deletedServer;
  for (const auto& a : run.Plan.ToDeleteServer) deletedServer.push_back(a.Path);
  env.Out.BidiSyncComplete({.Pushed = static_cast<int64_t>(run.Pushed.size()),
                            .Pulled = static_cast<int64_t>(run.Pulled.size()),
                            .DeletedServer = static_cast<int64_t>(deletedServer.size()),
                            .DeletedLocal = static_cast<int64_t>(run.DeletedLocal.size()),
                            .ConflictsResolved = run.Resolved,
                            .PushedFiles = run.Pushed,
                            .PulledFiles = run.Pulled,
                            .DeletedServerFiles = deletedServer,
                            .DeletedLocalFiles = run.DeletedLocal});
  return kExitOK;
}

}  // namespace

Command SyncCommand() {
  return Command{
      .Use = "sync [folder]",
      .Short = "Bidirectional sync: push, pull, and resolve in one step",
      .Args = ArgRule::AtMost,
      .N = 1,
      .Flags = withTransferFlags(
          {{kDryRun, 0, "Preview sync plan without executing", FlagKind::Bool},
           {.Name = kResolve,
            .Help = fmt::format("Conflict resolution strategy: {}",
                                fmt::join(sync::ResolveStrategyNames(), ", ")),
            .Kind = FlagKind::String,
            .Values = sync::ResolveStrategyNames()},
           {kOnly, 0, "Restrict outbound sync to these paths (repeatable)", FlagKind::List},
           {kAllowMassDelete, 0,
            "Delete local files even when the server lists most of them as deleted",
            FlagKind::Bool}}),
      .Run = runSync,
  };
}

}  // namespace kiv::cmd
