// push: uploads local additions and changes, deletes local deletions on the server.
#include "api/errors.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/transfer.h"
#include "repo/rebuild_index.h"
#include "repo/stamps.h"
#include "repo/status.h"
#include "sync/engine.h"

namespace kiv::cmd {

namespace {

// Status changes split in two: uploads carrying scan metadata, and paths to delete on the server.
struct PushWork {
  std::vector<sync::PushChange> Changes;
  std::vector<std::string> Deletions;
};

PushWork collectPushWork(const std::vector<repo::Change>& changes,
                         const std::vector<sync::ManifestEntry>& manifest) {
  // Keys are views into the manifest's paths, which stay alive for the whole function.
  std::map<std::string_view, const sync::ManifestEntry*> byPath;
  for (const auto& e : manifest) byPath.emplace(e.Path, &e);
  PushWork w;
  for (const auto& c : changes) {
    if (c.ChangeType == repo::ChangeType::Deleted) {
      w.Deletions.push_back(c.Path);
      continue;
    }
    auto it = byPath.find(c.Path);
    // A changed path missing from the manifest is dropped silently. This can happen because
    // ComputeStatus and ScanWithStamps scan the folder separately.
    if (it == byPath.end()) continue;
    const sync::ManifestEntry& e = *it->second;
    w.Changes.push_back({c.Path, c.SHA256, e.Size, e.LastModified, e.Visibility});
  }
  return w;
}

// The index after a push: every local file the server lists, with the local hash.
void refreshIndex(output::Printer& out, const Context& ctx, api::Client& client, const Prepared& p,
                  const std::vector<sync::ManifestEntry>& manifest, const PushWork& work) {
  // A fresh listing is fetched after the transfers to get server file IDs. On failure it only
  // warns: the old index stays on disk and the push still exits OK.
  auto files = client.GetServerManifest(ctx);
  if (!files) {
    out.Warn("Could not refresh index: " + files.error().Message());
    return;
  }
  std::map<std::string_view, const api::ServerFile*> server;
  for (const auto& f : *files) server.emplace(f.Path, &f);
  repo::Index next;
  for (const auto& e : manifest) {
    auto it = server.find(e.Path);
    // A local file the server does not list gets no entry.
    if (it != server.end()) next[e.Path] = {e.SHA256, it->second->FileID};
  }
  repo::Transfers pushed;
  // Uploaded paths go to KeepUnsettledEntries with their local hash and an empty file ID.
  for (const auto& c : work.Changes) pushed[c.Path] = {c.SHA256, ""};
  repo::KeepUnsettledEntries(next, p.Index, hashesOf(manifest), *files, pushed);
  saveIndexOrWarn(out, p.Repo, next);
}

int runPush(const Env& env, const Invocation& inv) {
  output::Printer& out = env.Out;
  auto p = prepareTransfer(env, inv.Args);
  if (!p) return p.error();
  Context ctx;
  SignalScope signals(ctx);
  auto changes = repo::ComputeStatus(p->Folder, p->Index, &p->Matcher, printerWarn(out));
  if (!changes) {
    out.Error("Failed to compute status: " + changes.error().Message());
    return kExitFailure;
  }
  // A second scan supplies size, modification time and visibility for uploads; its warnings are
  // discarded.
  auto manifest = repo::ScanWithStamps(p->Folder, &p->Matcher, {});
  if (!manifest) {
    out.Error("Failed to build manifest: " + manifest.error().Message());
    return kExitFailure;
  }
  PushWork work = collectPushWork(*changes, *manifest);
  // Returns before any client is created when there is nothing to send.
  if (work.Changes.empty() && work.Deletions.empty()) {
    out.Success("Everything up to date");
    return kExitOK;
  }
  api::Client client = repoClient(p->Binding, env.ServerURL(), p->Token);
  if (!work.Changes.empty()) {
    PrinterStatus status{out};
    sync::Engine engine = transferEngine(client, status, inv, work.Changes.size());
    // Settings are passed as a pointer, null when the repository has none.
    auto pushed =
        engine.RunPush(ctx, p->Folder, work.Changes, p->Settings ? &*p->Settings : nullptr);
    if (!pushed) return handlePushError(out, ctx, pushed.error(), "Push failed");
  }
  // Deletions are committed only after every upload succeeded; a failed upload returns before
  // anything is deleted on the server.
  if (!work.Deletions.empty()) {
    out.DeleteProgress(static_cast<int64_t>(work.Deletions.size()));
    auto deleted = client.CommitDeletions(ctx, work.Deletions);
    if (!deleted) return phaseFailure(out, ctx, deleted.error(), "Delete failed");
  }
  // Runs only when both phases succeeded; what it does never changes the exit status.
  refreshIndex(out, ctx, client, *p, *manifest, work);
  std::vector<std::string> pushedPaths;
  for (const auto& c : work.Changes) pushedPaths.push_back(c.Path);
  out.SyncComplete({.Pushed = static_cast<int64_t>(pushedPaths.size()),
                    .Deleted = static_cast<int64_t>(work.Deletions.size()),
                    .PushedFiles = pushedPaths,
                    .DeletedFiles = work.Deletions});
  return kExitOK;
}

}  // namespace

Command PushCommand() {
  // Takes at most one folder argument and only the shared transfer flags.
  return Command{
      .Use = "push [folder]",
      .Short = "Push local changes to server",
      .Args = ArgRule::AtMost,
      .N = 1,
      .Flags = transferFlags(),
      .Run = runPush,
  };
}

}  // namespace kiv::cmd
