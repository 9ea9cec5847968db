/*
 * Shared plumbing for the transfer commands: it forwards engine status events to the printer,
 * parses the transfers and bwlimit flags, and builds an engine whose bandwidth limit is split
 * among concurrent transfers. prepareTransfer loads the token, folder, repository, binding, index,
 * settings and ignore matcher before any network call. The sync command then uses the other
 * helpers in order: it fetches the listing while the folder is scanned, drops unsafe paths, drops
 * downloads over unsynced files, builds the download list with the scan's stamps, checks local
 * deletions against the scan, and saves the index. The error helpers map failures to exit codes,
 * and a cancelled run is reported as interrupted before anything else.
 */
#include "cmd/transfer.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "api/errors.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "sync/download.h"
#include "sync/safepath.h"

namespace kiv::cmd {

// PrinterStatus turns each engine status callback into a single printer call and keeps no state of
// its own.
void PrinterStatus::PullStarted(const std::string& path, int64_t current, int64_t total) {
  printer_.PullProgress(path, current, total);
}

void PrinterStatus::PushStarted(const std::string& path, int64_t current, int64_t total) {
  printer_.PushProgress(path, current, total);
}

void PrinterStatus::UnsafePathSkipped(const std::string& path) {
  printer_.Warn("Skipping " + path + ": unsafe path");
}

void PrinterStatus::FileSkipped(const std::string& path, const std::string& reason) {
  printer_.Warn("Skipped " + path + ": " + reason);
}

void PrinterStatus::PushInterrupted(int64_t pushed, int64_t total) {
  printer_.Warn(fmt::format("Push interrupted. {} of {} files pushed.", pushed, total));
}

void PrinterStatus::BytesMoved(const std::string& path, int64_t done, int64_t total,
                               std::chrono::milliseconds elapsed) {
  printer_.TransferProgress(path, done, total, std::chrono::duration<double>(elapsed).count());
}

void PrinterStatus::TransferEnded(const std::string& path) { printer_.TransferDone(path); }

namespace {

constexpr char kTransfers[] = "transfers";
constexpr char kBandwidthLimit[] = "bwlimit";

}  // namespace

// Only a whole decimal string with nothing after it is accepted, from 1 to kMaxTransfers: "8"
// gives 8, while "8x", "0" and "-3" give nothing.
std::optional<int> parseTransfers(std::string_view value) {
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return {};
  if (n < 1 || n > kMaxTransfers) return {};
  return n;
}

// An optional binary suffix in either case (K is 2^10, M is 2^20, G is 2^30) comes off the end,
// and the rest must be a non-negative integer: "500K" gives 512000, "2M" gives 2097152 and "0"
// gives 0, while "K" alone leaves no digits and fails.
std::optional<int64_t> parseRate(std::string_view value) {
  int shift = 0;
  if (!value.empty()) {
    switch (value.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
    }
  }
  std::string_view digits = shift != 0 ? value.substr(0, value.size() - 1) : value;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) {
    return {};
  }
  // Shifting a value above max>>shift would overflow int64, so with G the largest accepted number
  // is 8589934591.
  if (n > (std::numeric_limits<int64_t>::max() >> shift)) return {};
  return n << shift;
}

// The validator returns an empty string for a valid value and the message to show otherwise.
FlagSpec bandwidthFlag() {
  return {kBandwidthLimit, 0,
          "Limit uploads and downloads to RATE bytes per second in all (e.g. 500K, 2M)",
          FlagKind::String, [](const std::string& v) {
            return parseRate(v) ? std::string()
                                : "must be bytes per second, optionally with K, M or G "
                                  "(e.g. 500K, 2M)";
          }};
}

std::vector<FlagSpec> transferFlags() {
  return {{kTransfers, 0,
           fmt::format("Files to transfer at once, 1 to {} (default {}, more on a slow link)",
                       kMaxTransfers, kDefaultTransfers),
           FlagKind::String,
           [](const std::string& v) {
             return parseTransfers(v)
                        ? ""
                        : fmt::format("must be a whole number from 1 to {}", kMaxTransfers);
           }},
          bandwidthFlag()};
}

// The two transfer flags go after the command's own flags.
std::vector<FlagSpec> withTransferFlags(std::vector<FlagSpec> flags) {
  for (auto& f : transferFlags()) flags.push_back(std::move(f));
  return flags;
}

namespace {

// Flag values were checked before the command ran.
int transfersOf(const Invocation& inv) {
  // An unparsable value, such as an empty one, falls back to kDefaultTransfers.
  return parseTransfers(inv.String(kTransfers)).value_or(kDefaultTransfers);
}

}  // namespace

// The rate is split evenly over the transfers that will run at once, which is the file count
// capped at the transfers setting and raised to at least 1. For example, 2M with 10 files and 4
// transfers gives each transfer 524288 bytes per second, and with one file that file gets the
// whole rate.
void limitBandwidth(api::Client& client, const Invocation& inv, size_t files) {
  int64_t rate = parseRate(inv.String(kBandwidthLimit)).value_or(0);
  // With no limit, or a zero limit, the client's existing limit stays as it is.
  if (rate <= 0) return;
  auto running = static_cast<int64_t>(std::clamp<size_t>(files, 1, transfersOf(inv)));
  client.MaxBytesPerSecond = std::max<int64_t>(rate / running, 1);
}

sync::Engine transferEngine(api::Client& client, sync::TransferStatus& status,
                            const Invocation& inv, size_t files) {
  limitBandwidth(client, inv, files);
  // A bandwidth limit is shared out among the transfers at the start, so such a run never widens.
  bool chosen =
      !inv.String(kTransfers).empty() || parseRate(inv.String(kBandwidthLimit)).value_or(0) > 0;
  int transfers = transfersOf(inv);
  return sync::Engine{client, status, transfers, chosen ? transfers : kGrowTransfers};
}

// Each failure returns its exit code before the next step, and the token is checked before the
// folder is touched. Settings are optional: if _kiv.yml fails to load, Settings stays empty and
// the ignore matcher is built from no patterns.
OrExit<Prepared> prepareTransfer(const Env& env, const std::vector<std::string>& args) {
  output::Printer& out = env.Out;
  Prepared p;
  p.Token = loadToken(env);
  if (p.Token.empty()) return std::unexpected(exitAuthRequired(out));
  auto folder = resolveFolder(out, args);
  if (!folder) return std::unexpected(folder.error());
  p.Folder = *folder;
  auto r = repo::Open(p.Folder);
  if (!r) {
    out.Error("Not a kiv repository. Run 'kiv init' first.");
    return std::unexpected(kExitFailure);
  }
  p.Repo = *r;
  auto binding = loadBinding(out, p.Repo);
  if (!binding) return std::unexpected(binding.error());
  p.Binding = std::move(*binding);
  auto index = repo::LoadIndex(p.Repo);
  if (!index) return std::unexpected(indexFailure(out, p.Repo, index.error()));
  p.Index = std::move(*index);
  auto settings = config::LoadKivConfig(p.Folder + "/_kiv.yml");
  if (settings) p.Settings = std::move(*settings);
  p.Matcher = sync::NewIgnoreMatcher(p.Settings ? p.Settings->Ignore : std::vector<std::string>{});
  return p;
}

// The order matters: cancellation wins over the error it caused, then an authorisation error and a
// full quota get their own outcomes, and network errors get kExitNetwork.
int handlePushError(output::Printer& out, const Context& ctx, const Error& err,
                    std::string_view prefix) {
  if (ctx.Cancelled()) return kExitInterrupted;
  if (api::IsUnauthorized(err)) return exitAuthRequired(out);
  if (api::IsQuotaExceeded(err)) {
    out.ErrorCode("Storage full: free up space or manage your files on the web.",
                  api::kQuotaExceeded);
    return kExitFailure;
  }
  out.Error(std::string(prefix) + ": " + err.Message());
  return api::IsNetwork(err) ? kExitNetwork : kExitFailure;
}

int phaseFailure(output::Printer& out, const Context& ctx, const Error& err,
                 std::string_view prefix) {
  if (ctx.Cancelled()) return kExitInterrupted;
  out.Error(std::string(prefix) + ": " + err.Message());
  return api::IsNetwork(err) ? kExitNetwork : kExitFailure;
}

// The listing runs on its own thread so that it overlaps the local scan. ctx and client are
// captured by reference, so both must outlive the future, whose destructor (from std::async) waits
// for the call to finish.
std::future<ServerListing> fetchListing(const Context& ctx, api::Client& client) {
  return std::async(std::launch::async, [&ctx, &client] { return client.GetServerManifest(ctx); });
}

// This differs from phaseFailure only in that an unauthorised listing gives the auth-required
// exit.
int fetchFailure(output::Printer& out, const Context& ctx, const Error& err,
                 std::string_view prefix) {
  if (ctx.Cancelled()) return kExitInterrupted;
  if (api::IsUnauthorized(err)) return exitAuthRequired(out);
  return phaseFailure(out, ctx, err, prefix);
}

// Paths that fail IsSafeRelativePath are removed from both the listing and the previous index. A
// path found in both is warned about only once, because the set merges it. The caller keeps the
// returned paths out of the new index.
std::set<std::string> dropUnsafePaths(output::Printer& out, std::vector<api::ServerFile>& files,
                                      repo::Index& index) {
  std::set<std::string> unsafe;
  std::erase_if(files, [&](const api::ServerFile& f) {
    if (sync::IsSafeRelativePath(f.Path)) return false;
    unsafe.insert(f.Path);
    return true;
  });
  std::erase_if(index, [&](const auto& entry) {
    if (sync::IsSafeRelativePath(entry.first)) return false;
    unsafe.insert(entry.first);
    return true;
  });
  for (const auto& p : unsafe) out.Warn("Skipping " + p + ": unsafe path");
  return unsafe;
}

// A download is dropped only when its path is missing from the scan yet lstat finds something
// there. lstat does not follow links, so a dangling symlink also counts as in the way. Scanned
// paths and absent paths keep their download.
std::set<std::string> dropDownloadsOverUnsyncedFiles(
    output::Printer& out, const std::string& folder,
    const std::vector<sync::ManifestEntry>& manifest, std::vector<sync::SyncAction>& pulls) {
  std::set<std::string> synced;
  for (const auto& e : manifest) synced.insert(e.Path);
  std::set<std::string> dropped;
  std::erase_if(pulls, [&](const sync::SyncAction& a) {
    struct stat st;
    if (synced.contains(a.Path) || lstat((folder + "/" + a.Path).c_str(), &st) != 0) return false;
    out.Warn("Skipped " + a.Path + ": a local file that is not synchronised is in the way");
    dropped.insert(a.Path);
    return true;
  });
  return dropped;
}

// A stamped file that changed since the scan but still exists is left in place and listed in
// Skipped. An unlink that fails with ENOENT counts as gone. Any other unlink failure is only
// warned about and goes into neither list.
LocalDeletions deleteLocalFiles(output::Printer& out, const std::string& folder,
                                const std::vector<sync::SyncAction>& deletions,
                                const sync::FileStamps& scanned, bool announce) {
  LocalDeletions done;
  for (const auto& a : deletions) {
    std::string abs = folder + "/" + a.Path;
    if (!sync::IsSafeLocalTarget(folder, a.Path)) {
      out.Warn("Skipping " + a.Path + ": unsafe path");
      continue;
    }
    auto seen = scanned.find(a.Path);
    if (seen != scanned.end() && !sync::StillAsScanned(abs, seen->second)) {
      struct stat st;
      if (lstat(abs.c_str(), &st) == 0) {  // gone already is what the deletion wanted
        out.Warn("Skipped " + a.Path + ": it changed during the sync");
        done.Skipped.push_back(a.Path);
        continue;
      }
    }
    if (unlink(abs.c_str()) != 0 && errno != ENOENT) {
      out.Warn("Could not remove " + a.Path + ": " +
               Error::FromErrno("remove " + abs, errno).Message());
      continue;
    }
    if (announce) out.Warn("Removed " + a.Path + " (deleted on server)");
    done.Gone.push_back(a.Path);
  }
  return done;
}

// The path, hash and file ID are moved out of the actions. The size is -1 when the listing lacks
// the path. A moved-aside path gets no stamp, because the scanned file there has been renamed.
std::vector<sync::PullFileInfo> downloadList(std::vector<sync::SyncAction> actions,
                                             const std::vector<api::ServerFile>& server,
                                             const sync::FileStamps& scanned,
                                             const std::set<std::string>& movedAside) {
  std::unordered_map<std::string_view, int64_t> sizes;
  for (const auto& f : server) sizes.emplace(f.Path, f.Size);
  std::vector<sync::PullFileInfo> files;
  files.reserve(actions.size());
  for (auto& a : actions) {
    auto size = sizes.find(a.Path);
    sync::LocalExpectation expect;
    if (auto seen = scanned.find(a.Path); seen != scanned.end() && !movedAside.contains(a.Path)) {
      expect.Stamp = seen->second;
    }
    int64_t announced = size == sizes.end() ? -1 : size->second;
    files.push_back({std::move(a.Path), std::move(a.SHA256), announced, std::move(a.FileID),
                     std::move(expect)});
  }
  return files;
}

// The refusal needs all three conditions: not allowed, at least kMassDeleteMin deletions, and
// deletions exceeding half the index. With 100 indexed files, 50 deletions pass (100 <= 100),
// while 51 are refused if 51 reaches kMassDeleteMin.
std::optional<int> refuseMassDelete(output::Printer& out, size_t deletions, size_t indexed,
                                    bool allowed) {
  if (allowed || deletions < kMassDeleteMin || deletions * 2 <= indexed) return std::nullopt;
  out.Error(fmt::format(
      "Refusing to delete {} of the {} synced files in this folder: the server no longer lists "
      "them. Nothing was changed. If the server is right, run again with --allow-mass-delete",
      deletions, indexed));
  return kExitFailure;
}

std::set<std::string> serverPaths(const std::vector<api::ServerFile>& files) {
  std::set<std::string> paths;
  for (const auto& f : files) paths.insert(f.Path);
  return paths;
}

// If the manifest holds a path twice, the later hash wins.
repo::LocalHashes hashesOf(const std::vector<sync::ManifestEntry>& manifest) {
  repo::LocalHashes m;
  m.reserve(manifest.size());
  for (const auto& e : manifest) m[e.Path] = e.SHA256;
  return m;
}

// A failed save is only a warning: the transfers already made stay in place, and the caller goes
// on to report success.
void saveIndexOrWarn(output::Printer& out, const repo::Repo& r, const repo::Index& index) {
  if (auto s = repo::SaveIndex(r, index); !s) {
    out.Warn("Could not save index: " + s.error().Message());
  }
}

}  // namespace kiv::cmd
