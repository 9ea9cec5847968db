/*
 * Implements discard, which undoes one file's local change by checking it against the index. The
 * status computation finds the change for the normalized path. An Added file is unlinked. Any
 * other change is undone by downloading the indexed version from the server by its file ID and
 * checking the bytes against the indexed hash. Path safety is checked before either, and download
 * leftovers are cleared before a restore.
 */
#include <unistd.h>

#include <cerrno>

#include "api/errors.h"
#include "base/fs.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/shared.h"
#include "cmd/transfer.h"
#include "repo/status.h"
#include "sync/download.h"
#include "sync/naming.h"
#include "sync/safepath.h"

namespace kiv::cmd {

namespace {

// Reports msg as an error and gives the generic failure status, so a call site can return it
// directly.
int fail(output::Printer& out, const std::string& msg) {
  out.Error(msg);
  return kExitFailure;
}

// An added file has no server copy to restore, so discarding it means deleting it; a failed unlink
// reports the errno message.
int removeAdded(output::Printer& out, const std::string& target, const std::string& abs) {
  if (unlink(abs.c_str()) != 0) {
    return fail(out, "Failed to remove " + target + ": " +
                         Error::FromErrno("remove " + abs, errno).Message());
  }
  out.Success("Removed " + target + " (was added)");
  return kExitOK;
}

// Puts the indexed version back by downloading it over the local file.
int restoreFromServer(const Env& env, const Invocation& inv, const repo::Repo& r,
                      const repo::Index& index, const std::string& folder,
                      const std::string& target) {
  output::Printer& out = env.Out;
  auto entry = index.find(target);
  // Without a file ID there is nothing to download, so an entry with an empty ID is refused like a
  // missing one.
  if (entry == index.end() || entry->second.FileID.empty()) {
    return fail(out, "Cannot discard " + target + ": no server file ID in index");
  }
  auto binding = loadBinding(out, r);
  if (!binding) return binding.error();
  std::string token = loadToken(env);
  if (token.empty()) return exitAuthRequired(out);
  Context ctx;
  SignalScope signals(ctx);
  api::Client client = repoClient(*binding, env.ServerURL(), token);
  limitBandwidth(client, inv, 1);
  std::string abs = folder + "/" + target;
  // abs.rfind('/') always finds the slash joined in above, so for a nested target such as a/b.txt
  // this creates folder/a.
  if (auto s = MkdirAll(abs.substr(0, abs.rfind('/')), 0755); !s) {
    return fail(out, "Failed to create directory for " + target + ": " + s.error().Message());
  }
  // The size is not in the index; the hash is, and the bytes must match it.
  sync::DownloadRequest req{.RelPath = target,
                            .FileID = entry->second.FileID,
                            .SHA256 = entry->second.SHA256,
                            .Size = -1,
                            .Expect = {.Check = false}};
  Status pulled = sync::DownloadVerified(client, ctx, folder, req);
  if (!pulled) {
    // The local file is untouched: a failed or interrupted download never replaced it.
    if (ctx.Cancelled()) return kExitInterrupted;
    if (api::IsUnauthorized(pulled.error())) return exitAuthRequired(out);
    out.Error("Failed to download " + target + ": " + pulled.error().Message());
    // Network failures get their own exit status; anything else is the generic failure.
    return api::IsNetwork(pulled.error()) ? kExitNetwork : kExitFailure;
  }
  out.Success("Discarded changes to " + target);
  return kExitOK;
}

int runDiscard(const Env& env, const Invocation& inv) {
  output::Printer& out = env.Out;
  // Normalized so that it compares equal to the paths in the status list.
  std::string target = sync::NormalizePath(inv.Args[0]);
  auto folder = absPath(".");
  if (!folder) return fail(out, "Invalid folder path: " + folder.error().Message());
  auto r = repo::Open(*folder);
  if (!r) return fail(out, "Not a kiv repository. Run 'kiv init' first.");
  auto index = repo::LoadIndex(*r);
  if (!index) return indexFailure(out, *r, index.error());
  sync::IgnoreMatcher matcher = loadIgnoreMatcher(*folder);
  auto changes = repo::ComputeStatus(*folder, *index, &matcher, {});
  if (!changes) return fail(out, "Failed to compute status: " + changes.error().Message());
  const repo::Change* change = nullptr;
  for (const auto& c : *changes) {
    if (c.Path == target) {
      change = &c;
      break;
    }
  }
  // Only a path the status lists as changed can be discarded; an unchanged or unknown path fails
  // here.
  if (change == nullptr) return fail(out, "No changes to discard for " + target);
  // An index entry may name a path that came from the server: never write or remove
  // outside the folder, inside .kiv, or through a symbolic link.
  if (!sync::IsSafeRelativePath(target) || !sync::IsSafeLocalTarget(*folder, target)) {
    return fail(out, "Cannot discard " + target + ": unsafe path");
  }
  std::string abs = *folder + "/" + target;
  // Added files take the unlink path before any leftover cleanup or network access.
  if (change->ChangeType == repo::ChangeType::Added) return removeAdded(out, target, abs);
  // Leftovers of earlier downloads in the folder are removed before a new download starts.
  sync::RemoveDownloadLeftovers(*folder);
  return restoreFromServer(env, inv, *r, *index, *folder, target);
}

}  // namespace

Command DiscardCommand() {
  return Command{
      .Use = "discard <path>",
      .Short = "Discard local changes to a file",
      .Args = ArgRule::Exactly,
      .N = 1,
      .Flags = {bandwidthFlag()},
      .Run = runDiscard,
  };
}

}  // namespace kiv::cmd
