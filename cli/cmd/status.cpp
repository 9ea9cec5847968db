#include "repo/status.h"

#include <optional>

#include "api/errors.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/shared.h"
#include "cmd/transfer.h"
#include "repo/stamps.h"

namespace kiv::cmd {

namespace {

constexpr char kRemote[] = "remote";

// The listing for `status --remote`, fetched on its own thread while the folder is scanned;
// nothing when no one is signed in.
struct RemoteFetch {
  Context Ctx;
  std::optional<api::Client> Client;
  std::future<ServerListing> Listing;
};

void startRemoteFetch(const Env& env, const repo::Config& binding, RemoteFetch& fetch) {
  std::string token = loadToken(env);
  if (token.empty()) return;
  fetch.Client.emplace(repoClient(binding, env.ServerURL(), token));
  fetch.Listing = fetchListing(fetch.Ctx, *fetch.Client);
}

// The remote half of `status --remote`; every failure is a warning and gives no result.
std::optional<output::RemoteStatusJSON> checkRemote(
    const Env& env, RemoteFetch& fetch, const std::vector<sync::ManifestEntry>& manifest,
    const repo::Index& index) {
  output::Printer& out = env.Out;
  if (!fetch.Listing.valid()) {
    out.Warn("Remote check skipped: not logged in");
    return std::nullopt;
  }
  const Context& ctx = fetch.Ctx;
  ServerListing files = fetch.Listing.get();
  if (!files) {
    const Error& err = files.error();
    if (api::IsUnauthorized(err)) {
      out.Warn("Remote check skipped: not authenticated");
    } else if (api::IsNetwork(err) && !ctx.Cancelled()) {
      out.Warn("Remote check skipped: network error");
    } else {
      out.Warn("Remote check skipped: " + err.Message());
    }
    return std::nullopt;
  }
  repo::RemoteStatus st = repo::ComputeRemoteStatus(manifest, index, *files);
  output::RemoteStatusJSON remote{
      .ToPull = st.ToPull, .ToDelete = st.ToDelete, .Conflicts = st.Conflicts};
  if (!st.Changes.empty()) {
    remote.Changes.emplace();
    for (const auto& c : st.Changes) {
      remote.Changes->push_back({c.Path, std::string(repo::ToString(c.ChangeType))});
    }
  }
  return remote;
}

int runStatus(const Env& env, const Invocation& inv) {
  output::Printer& out = env.Out;
  auto folder = resolveFolder(out, inv.Args);
  if (!folder) return folder.error();
  auto r = repo::Open(*folder);
  if (!r) {
    out.Error("Not a kiv repository. Run 'kiv init' first.");
    return kExitFailure;
  }
  // The remote check needs the repo: a damaged binding stops here, before anything is shown.
  bool withRemote = inv.Bool(kRemote);
  std::optional<repo::Config> binding;
  if (withRemote) {
    auto b = loadBinding(out, *r);
    if (!b) return b.error();
    binding = std::move(*b);
  }
  auto index = repo::LoadIndex(*r);
  if (!index) return indexFailure(out, *r, index.error());
  // Declared before the fetch, so that an early return waits for it with its client alive.
  RemoteFetch fetch;
  if (withRemote) startRemoteFetch(env, *binding, fetch);
  sync::IgnoreMatcher matcher = loadIgnoreMatcher(*folder);
  auto manifest = repo::ScanWithStamps(*folder, &matcher, printerWarn(out));
  if (!manifest) {
    out.Error("Failed to compute status: " + manifest.error().Message());
    fetch.Ctx.Cancel();
    return kExitFailure;
  }
  std::vector<output::StatusChange> changes;
  for (const auto& c : repo::ComputeStatusFromManifest(*manifest, *index)) {
    changes.push_back({c.Path, std::string(repo::ToString(c.ChangeType))});
  }
  if (!withRemote) {
    out.StatusChanges(changes);
    return kExitOK;
  }
  SignalScope signals(fetch.Ctx);
  out.StatusChangesWithRemote(changes, checkRemote(env, fetch, *manifest, *index));
  return kExitOK;
}

}  // namespace

Command StatusCommand() {
  return Command{
      .Use = "status [folder]",
      .Short = "Show local changes against the index",
      .Args = ArgRule::AtMost,
      .N = 1,
      .Flags = {{kRemote, 0, "Also check server for remote changes", FlagKind::Bool}},
      .Run = runStatus,
  };
}

}  // namespace kiv::cmd
