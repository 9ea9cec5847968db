// pull: brings the folder up to date with the server; conflicts keep both versions.
#include <fmt/format.h>

#include <unordered_set>

#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/transfer.h"
#include "repo/rebuild_index.h"
#include "repo/stamps.h"
#include "sync/download.h"
#include "sync/engine.h"

namespace kiv::cmd {

namespace {

// Used both in the flag table below and in the inv.Bool lookups in runPull.
constexpr char kDryRun[] = "dry-run";
constexpr char kAllowMassDelete[] = "allow-mass-delete";

// Per-path decisions gathered during the run and applied last in pullIndex. An Excluded path is
// dropped from the new index. A KeepOld path gets its previous entry back, or is removed if there
// was none.
struct PullState {
  std::set<std::string> Excluded;  // kept out of the new index
  std::set<std::string> KeepOld;   // keep their previous index entry
};

// Moves conflicting local files aside; a failed move keeps the server version from being
// downloaded over the local one. Returns the paths moved.
std::set<std::string> moveAsideForPull(output::Printer& out, const Prepared& p,
                                       const std::vector<std::string>& paths,
                                       const std::set<std::string>& serverPaths,
                                       std::vector<sync::SyncAction>& downloads, PullState& st) {
  std::set<std::string> movedPaths;
  for (const auto& path : paths) {
    auto moved = sync::MoveAside(p.Folder, path, serverPaths);
    if (moved) {
      out.ConflictRename(path, *moved);
      movedPaths.insert(path);
      continue;
    }
    // The local file stays where it is, so its old index entry is kept and every download for that
    // path is removed; this keeps the local content from being overwritten.
    out.Warn(moved.error().Message());
    st.KeepOld.insert(path);
    std::erase_if(downloads, [&](const sync::SyncAction& a) { return a.Path == path; });
  }
  // Only paths that were really moved are returned; runPull passes them to downloadList.
  return movedPaths;
}

repo::Index pullIndex(const Prepared& p, const std::vector<api::ServerFile>& server,
                      const std::vector<sync::ManifestEntry>& manifest,
                      const std::vector<sync::SyncAction>& downloads,
                      const std::vector<std::string>& pulled,
                      const std::vector<std::string>& removed, const PullState& st) {
  // Starts from the server listing. Local hashes come from the scan, minus files deleted in this
  // run, plus the hash of each download that completed. KeepUnsettledEntries then compares all of
  // this with the previous index.
  repo::Index next;
  for (const auto& f : server) next[f.Path] = {f.SHA256, f.FileID};
  repo::LocalHashes local = hashesOf(manifest);
  repo::Transfers transferred;
  for (const auto& path : removed) local.erase(path);
  std::unordered_set<std::string_view> pulledSet(pulled.begin(), pulled.end());
  for (const auto& a : downloads) {
    // Planned downloads that did not complete are not counted as transferred.
    if (!pulledSet.contains(a.Path)) continue;
    transferred[a.Path] = {a.SHA256, a.FileID};
    local[a.Path] = a.SHA256;
  }
  const repo::Index& previous = p.Index;
  repo::KeepUnsettledEntries(next, previous, local, server, transferred);
  // KeepOld overrides come after KeepUnsettledEntries, and Excluded drops come last, so an
  // exclusion wins over every earlier choice.
  for (const auto& path : st.KeepOld) {
    auto old = previous.find(path);
    if (old == previous.end())
      next.erase(path);
    else
      next[path] = old->second;
  }
  repo::DropEntries(next, st.Excluded);
  return next;
}

// Downloads the list; on failure returns the exit status.
std::optional<int> pullFiles(output::Printer& out, const Context& ctx, api::Client& client,
                             const Invocation& inv, const Prepared& p,
                             const std::vector<sync::PullFileInfo>& files,
                             std::vector<std::string>& pulled, PullState& st) {
  // Routes the engine's progress reports to the printer during this run.
  PrinterStatus status{out};
  sync::Engine engine = transferEngine(client, status, inv, files.size());
  sync::PullOutcome outcome = engine.RunPull(ctx, p.Folder, files);
  // On failure `pulled` is left unchanged and the caller returns at once, so the index is not
  // saved.
  if (!outcome.Status) return phaseFailure(out, ctx, outcome.Status.error(), "Pull failed");
  pulled = std::move(outcome.Pulled);
  out.PullComplete(static_cast<int64_t>(pulled.size()), pulled);
  // Skipped paths are added before the loop below so they are kept, not excluded.
  st.KeepOld.insert(outcome.Skipped.begin(), outcome.Skipped.end());
  std::unordered_set<std::string_view> done(pulled.begin(), pulled.end());
  for (const auto& f : files) {  // skipped as unsafe by the engine
    if (!done.contains(f.Path) && !st.KeepOld.contains(f.Path)) st.Excluded.insert(f.Path);
  }
  return std::nullopt;
}

int runPull(const Env& env, const Invocation& inv) {
  output::Printer& out = env.Out;
  auto p = prepareTransfer(env, inv.Args);
  if (!p) return p.error();
  Context ctx;
  SignalScope signals(ctx);
  // Runs before the scan, so the scan never sees these files.
  sync::RemoveDownloadLeftovers(p->Folder);
  api::Client client = repoClient(p->Binding, env.ServerURL(), p->Token);
  out.Progress("Fetching server manifest...");
  // The listing is fetched in the background while the folder scan below runs.
  std::future<ServerListing> listing = fetchListing(ctx, client);
  // The scan runs meanwhile; what it warns of waits until the listing came, as if it ran after.
  std::vector<std::string> warnings;
  sync::FileStamps scanned;
  auto manifest = repo::ScanWithStamps(
      p->Folder, &p->Matcher, [&](const std::string& w) { warnings.push_back(w); }, &scanned);
  // Blocks until the fetch ends. If it failed, the scan's warnings are never printed and a scan
  // error goes unreported.
  ServerListing server = listing.get();
  if (!server) return fetchFailure(out, ctx, server.error(), "Pull failed");
  sync::WarnFunc warn = printerWarn(out);
  for (const auto& w : warnings) warn(w);
  if (!manifest) {
    out.Error("Failed to scan folder: " + manifest.error().Message());
    return kExitFailure;
  }
  PullState st;
  // Unsafe server paths are kept out of the index from the start, before planning.
  st.Excluded = dropUnsafePaths(out, *server, p->Index);
  sync::SyncPlan plan = sync::ComputeSyncPlan(*manifest, p->Index, *server);
  sync::PullResolution conflicts = sync::PullConflictResolution(plan.Conflicts);
  // A dry run stops before the mass-delete check and before any file is moved, fetched or deleted.
  if (inv.Bool(kDryRun)) {
    out.PullPreview({.ToPull = static_cast<int64_t>(plan.ToPull.size()),
                     .ToDelete = static_cast<int64_t>(plan.ToDeleteLocal.size()),
                     .Conflicts = static_cast<int64_t>(plan.Conflicts.size()),
                     .ConflictFiles = plan.ConflictPaths()});
    return kExitOK;
  }
  // Gets the number of planned local deletions and the index size, and returns an exit status when
  // it refuses; --allow-mass-delete is passed along.
  if (auto refused = refuseMassDelete(out, plan.ToDeleteLocal.size(), p->Index.size(),
                                      inv.Bool(kAllowMassDelete))) {
    return *refused;
  }
  // Plain pulls and conflict pulls form one list, which the move-aside and in-the-way steps then
  // shorten.
  std::vector<sync::SyncAction> downloads = plan.ToPull;
  downloads.insert(downloads.end(), conflicts.Pulls.begin(), conflicts.Pulls.end());
  std::set<std::string> moved =
      moveAsideForPull(out, *p, conflicts.MoveAside, serverPaths(*server), downloads, st);
  // Downloads that would overwrite local files not yet synced are dropped, and those paths are
  // excluded from the index.
  auto inTheWay = dropDownloadsOverUnsyncedFiles(out, p->Folder, *manifest, downloads);
  st.Excluded.insert(inTheWay.begin(), inTheWay.end());
  // Checked only after pruning, so a run whose downloads were all dropped ends here without saving
  // the index, even if conflict files were already moved.
  if (downloads.empty() && plan.ToDeleteLocal.empty()) {
    out.Success("Nothing to pull, everything up to date");
    return kExitOK;
  }
  std::vector<std::string> pulled;
  if (!downloads.empty()) {
    auto files = downloadList(downloads, *server, scanned, moved);
    if (auto failed = pullFiles(out, ctx, client, inv, *p, files, pulled, st)) return *failed;
  }
  // Deletions happen only after the downloads succeeded. Deletions that were skipped keep their
  // old index entries.
  LocalDeletions removed = deleteLocalFiles(out, p->Folder, plan.ToDeleteLocal, scanned, true);
  st.KeepOld.insert(removed.Skipped.begin(), removed.Skipped.end());
  saveIndexOrWarn(out, p->Repo,
                  pullIndex(*p, *server, *manifest, downloads, pulled, removed.Gone, st));
  // When files were downloaded, PullComplete already reported the run; a deletion-only run prints
  // the planned deletion count here.
  if (downloads.empty()) {
    out.Success(fmt::format("Removed {} files (deleted on server)", plan.ToDeleteLocal.size()));
  }
  return kExitOK;
}

}  // namespace

Command PullCommand() {
  // Takes at most one folder argument; the shared transfer flags are added to the two pull flags.
  return Command{
      .Use = "pull [folder]",
      .Short = "Download server changes to local folder",
      .Args = ArgRule::AtMost,
      .N = 1,
      .Flags = withTransferFlags(
          {{kDryRun, 0, "Preview what pull would do without making changes", FlagKind::Bool},
           {kAllowMassDelete, 0,
            "Delete local files even when the server lists most of them as deleted",
            FlagKind::Bool}}),
      .Run = runPull,
  };
}

}  // namespace kiv::cmd
