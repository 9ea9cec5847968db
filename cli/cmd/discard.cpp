#include <unistd.h>

#include <cerrno>

#include "api/errors.h"
#include "base/fs.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "cmd/shared.h"
#include "repo/status.h"
#include "sync/download.h"
#include "sync/naming.h"
#include "sync/safepath.h"

namespace kiv::cmd {

namespace {

int fail(const std::string& msg) {
  printer().Error(msg);
  return kExitFailure;
}

int removeAdded(const std::string& target, const std::string& abs) {
  if (unlink(abs.c_str()) != 0) {
    return fail("Failed to remove " + target + ": " +
                Error::FromErrno("remove " + abs, errno).Message());
  }
  printer().Success("Removed " + target + " (was added)");
  return kExitOK;
}

// Puts the indexed version back by downloading it over the local file.
int restoreFromServer(const repo::Repo& r, const repo::Index& index, const std::string& folder,
                      const std::string& target) {
  auto entry = index.find(target);
  if (entry == index.end() || entry->second.FileID.empty()) {
    return fail("Cannot discard " + target + ": no server file ID in index");
  }
  auto binding = loadBinding(r);
  if (!binding) return binding.error();
  std::string token = loadToken();
  if (token.empty()) return exitAuthRequired();
  Context ctx;
  SignalScope signals(ctx);
  api::Client client = repoClient(*binding, ResolveServerURL(), token);
  std::string abs = folder + "/" + target;
  if (auto s = MkdirAll(abs.substr(0, abs.rfind('/')), 0755); !s) {
    return fail("Failed to create directory for " + target + ": " + s.error().Message());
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
    if (api::IsUnauthorized(pulled.error())) return exitAuthRequired();
    printer().Error("Failed to download " + target + ": " + pulled.error().Message());
    return api::IsNetwork(pulled.error()) ? kExitNetwork : kExitFailure;
  }
  printer().Success("Discarded changes to " + target);
  return kExitOK;
}

int runDiscard(const std::vector<std::string>& args) {
  std::string target = sync::NormalizePath(args[0]);
  auto folder = absPath(".");
  if (!folder) return fail("Invalid folder path: " + folder.error().Message());
  auto r = repo::Open(*folder);
  if (!r) return fail("Not a kiv repository. Run 'kiv init' first.");
  auto index = repo::LoadIndex(*r);
  if (!index) return indexFailure(*r, index.error());
  sync::IgnoreMatcher matcher = loadIgnoreMatcher(*folder);
  auto changes = repo::ComputeStatus(*folder, *index, &matcher, {});
  if (!changes) return fail("Failed to compute status: " + changes.error().Message());
  const repo::Change* change = nullptr;
  for (const auto& c : *changes) {
    if (c.Path == target) {
      change = &c;
      break;
    }
  }
  if (change == nullptr) return fail("No changes to discard for " + target);
  // An index entry may name a path that came from the server: never write or remove
  // outside the folder, inside .kiv, or through a symbolic link.
  if (!sync::IsSafeRelativePath(target) || !sync::IsSafeLocalTarget(*folder, target)) {
    return fail("Cannot discard " + target + ": unsafe path");
  }
  std::string abs = *folder + "/" + target;
  if (change->ChangeType == repo::ChangeType::Added) return removeAdded(target, abs);
  sync::RemoveDownloadLeftovers(*folder);
  return restoreFromServer(*r, *index, *folder, target);
}

}  // namespace

Command DiscardCommand() {
  return Command{
      .Use = "discard <path>",
      .Short = "Discard local changes to a file",
      .Args = ArgRule::Exactly,
      .N = 1,
      .Run = runDiscard,
  };
}

}  // namespace kiv::cmd
