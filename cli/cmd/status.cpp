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
    const repo::Repo& r, const std::vector<sync::ManifestEntry>& manifest,
    const repo::Index& index) {
  std::string token = loadToken();
  if (token.empty()) {
    printer().Warn("Remote check skipped: not logged in");
    return std::nullopt;
  }
  Context ctx;
  SignalScope signals(ctx);
  api::Client client = repoClient(r, ResolveServerURL(), token);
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
  auto index = repo::LoadIndex(*r);
  if (!index) {
    printer().Error("Failed to load index: " + index.error().Message());
    return kExitFailure;
  }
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
  printer().StatusChangesWithRemote(changes, checkRemote(*r, *manifest, *index));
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
