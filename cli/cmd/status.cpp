#include "repo/status.h"

#include <optional>

#include "api/errors.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/shared.h"
#include "repo/stamps.h"

namespace kiv::cmd {

namespace {

bool statusRemote = false;

// The remote half of `status --remote`; every failure is a warning and gives no result.
std::optional<output::RemoteStatusJSON> checkRemote(
    const repo::Config& binding, const std::vector<sync::ManifestEntry>& manifest,
    const repo::Index& index) {
  std::string token = loadToken();
  if (token.empty()) {
    printer().Warn("Remote check skipped: not logged in");
    return std::nullopt;
  }
  Context ctx;
  SignalScope signals(ctx);
  api::Client client = repoClient(binding, ResolveServerURL(), token);
  auto files = client.GetServerManifest(ctx);
  if (!files) {
    const Error& err = files.error();
    if (api::IsUnauthorized(err)) {
      printer().Warn("Remote check skipped: not authenticated");
    } else if (api::IsNetwork(err) && !ctx.Cancelled()) {
      printer().Warn("Remote check skipped: network error");
    } else {
      printer().Warn("Remote check skipped: " + err.Message());
    }
    return std::nullopt;
  }
  repo::RemoteStatus st = repo::ComputeRemoteStatus(manifest, index, *files);
  output::RemoteStatusJSON out{
      .ToPull = st.ToPull, .ToDelete = st.ToDelete, .Conflicts = st.Conflicts};
  if (!st.Changes.empty()) {
    out.Changes.emplace();
    for (const auto& c : st.Changes) {
      out.Changes->push_back({c.Path, std::string(repo::ToString(c.ChangeType))});
    }
  }
  return out;
}

int runStatus(const std::vector<std::string>& args) {
  auto folder = resolveFolder(args);
  if (!folder) return folder.error();
  auto r = repo::Open(*folder);
  if (!r) {
    printer().Error("Not a kiv repository. Run 'kiv init' first.");
    return kExitFailure;
  }
  // The remote check needs the repo: a damaged binding stops here, before anything is shown.
  std::optional<repo::Config> binding;
  if (statusRemote) {
    auto b = loadBinding(*r);
    if (!b) return b.error();
    binding = std::move(*b);
  }
  auto index = repo::LoadIndex(*r);
  if (!index) return indexFailure(*r, index.error());
  sync::IgnoreMatcher matcher = loadIgnoreMatcher(*folder);
  auto manifest = repo::ScanWithStamps(*folder, &matcher, printerWarn());
  if (!manifest) {
    printer().Error("Failed to compute status: " + manifest.error().Message());
    return kExitFailure;
  }
  std::vector<output::StatusChange> changes;
  for (const auto& c : repo::ComputeStatusFromManifest(*manifest, *index)) {
    changes.push_back({c.Path, std::string(repo::ToString(c.ChangeType))});
  }
  if (!statusRemote) {
    printer().StatusChanges(changes);
    return kExitOK;
  }
  printer().StatusChangesWithRemote(changes, checkRemote(*binding, *manifest, *index));
  return kExitOK;
}

}  // namespace

Command StatusCommand() {
  return Command{
      .Use = "status [folder]",
      .Short = "Show local changes against the index",
      .Args = ArgRule::AtMost,
      .N = 1,
      .Flags = {{"remote", 0, "Also check server for remote changes", &statusRemote}},
      .Run = runStatus,
  };
}

}  // namespace kiv::cmd
