// What push, pull and sync share: the preparation of a bound folder, the push error exit,
// the checks on paths that come from the server, local deletions and the final index.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "cmd/command.h"
#include "cmd/shared.h"
#include "config/kivconfig.h"
#include "output/printer.h"
#include "repo/rebuild_index.h"
#include "repo/repo.h"
#include "sync/bidirectional.h"
#include "sync/engine.h"
#include "sync/ignore.h"

namespace kiv::cmd {

// The engine's reports as printer lines: progress events, and warnings for the files it left
// alone and for an interrupted push.
class PrinterStatus : public sync::TransferStatus {
 public:
  explicit PrinterStatus(output::Printer& printer) : printer_(printer) {}
  void BytesMoved(const std::string& path, int64_t done, int64_t total,
                  std::chrono::milliseconds elapsed) override;
  void TransferEnded(const std::string& path) override;
  void PullStarted(const std::string& path, int64_t current, int64_t total) override;
  void PushStarted(const std::string& path, int64_t current, int64_t total) override;
  void UnsafePathSkipped(const std::string& path) override;
  void FileSkipped(const std::string& path, const std::string& reason) override;
  void PushInterrupted(int64_t pushed, int64_t total) override;

 private:
  output::Printer& printer_;
};

// Files moved at once unless --transfers says otherwise, and the most it may say. Without the
// flag (and without --bwlimit) a run may widen up to kGrowTransfers on a slow link.
inline constexpr int kDefaultTransfers = 4;
inline constexpr int kGrowTransfers = 32;
inline constexpr int kMaxTransfers = 64;

// The value of --transfers: a whole number from 1 to kMaxTransfers.
std::optional<int> parseTransfers(std::string_view value);
// The value of --bwlimit in bytes per second: digits with an optional K, M or G (binary
// multiples, either case); 0 means no limit.
std::optional<int64_t> parseRate(std::string_view value);

// --bwlimit alone (discard moves one file), and with --transfers for the commands that move
// many; `flags` followed by both.
FlagSpec bandwidthFlag();
std::vector<FlagSpec> transferFlags();
std::vector<FlagSpec> withTransferFlags(std::vector<FlagSpec> flags);

// Applies the run's --bwlimit to `client` for `files` files: the rate is shared out among the
// transfers that can run at once, so that together they keep to it.
void limitBandwidth(api::Client& client, const Invocation& inv, size_t files);

// An engine on `client` with the run's --transfers and --bwlimit, for `files` files.
sync::Engine transferEngine(api::Client& client, sync::TransferStatus& status,
                            const Invocation& inv, size_t files);

struct Prepared {
  std::string Token;
  std::string Folder;
  repo::Repo Repo;
  repo::Config Binding;
  repo::Index Index;
  std::optional<config::KivConfig> Settings;
  sync::IgnoreMatcher Matcher = sync::NewIgnoreMatcher({});
};

// Token, folder, repository, binding and index, folder settings and ignore patterns, with the
// messages and exit statuses the transfer commands share.
OrExit<Prepared> prepareTransfer(const Env& env, const std::vector<std::string>& args);

// The exit for a failed upload: 4 interrupted, 2 on a 401, the storage-full error with its
// code, else "<prefix>: <error>" with 3 for an unreachable server or 1.
int handlePushError(output::Printer& out, const Context& ctx, const Error& err,
                    std::string_view prefix);

// The exit for a failed server call of a phase: 4 interrupted, else "<prefix>: <error>" and 3
// for an unreachable server or 1 (no sign-in message: the token was accepted before).
int phaseFailure(output::Printer& out, const Context& ctx, const Error& err,
                 std::string_view prefix);

// The server's listing, fetched on a thread of its own while the caller scans the folder: the
// server's work and the disk's overlap. `client` and `ctx` must outlive the future.
using ServerListing = Result<std::vector<api::ServerFile>>;
std::future<ServerListing> fetchListing(const Context& ctx, api::Client& client);

// The exit for a failed manifest fetch: 4 interrupted, 2 on a 401, else "<prefix>: <error>".
int fetchFailure(output::Printer& out, const Context& ctx, const Error& err,
                 std::string_view prefix);

// Paths that came from the server but must not touch the local file system: they are
// warned about once ("Skipping PATH: unsafe path"), removed from the server list and the
// index, and kept out of the new index.
std::set<std::string> dropUnsafePaths(output::Printer& out, std::vector<api::ServerFile>& files,
                                      repo::Index& index);

// Downloads that would overwrite a local file the sync does not cover (ignored, hidden,
// irregular...) are dropped with a warning; their paths are returned.
std::set<std::string> dropDownloadsOverUnsyncedFiles(
    output::Printer& out, const std::string& folder,
    const std::vector<sync::ManifestEntry>& manifest, std::vector<sync::SyncAction>& pulls);

// What the local deletions did: the paths gone now, and those left alone because they changed
// since the scan (their index entry must stay as it was).
struct LocalDeletions {
  std::vector<std::string> Gone;
  std::vector<std::string> Skipped;
};

// Removes the local files of "delete-local" actions, each only while it still looks as the
// scan (`scanned`) saw it; a changed one is kept with "Skipped PATH: it changed during the
// sync". `announce` says whether each removal is reported ("Removed PATH (deleted on server)").
LocalDeletions deleteLocalFiles(output::Printer& out, const std::string& folder,
                                const std::vector<sync::SyncAction>& deletions,
                                const sync::FileStamps& scanned, bool announce);

// The downloads of `actions`, with the size the server listed, each expecting the target as
// the scan saw it, or absent for the paths moved aside before. Takes the actions' strings.
std::vector<sync::PullFileInfo> downloadList(std::vector<sync::SyncAction> actions,
                                             const std::vector<api::ServerFile>& server,
                                             const sync::FileStamps& scanned,
                                             const std::set<std::string>& movedAside);

// A run that would delete at least this many local files, and more than half of the files the
// index holds, stops unless the user allowed it.
inline constexpr size_t kMassDeleteMin = 10;

// Reports the refusal and returns exit 1 when `deletions` local removals out of `indexed`
// synced files need --allow-mass-delete and it was not given.
std::optional<int> refuseMassDelete(output::Printer& out, size_t deletions, size_t indexed,
                                    bool allowed);

// The paths the server holds.
std::set<std::string> serverPaths(const std::vector<api::ServerFile>& files);

// path -> hash of a manifest, viewing its strings: the manifest must outlive the map.
repo::LocalHashes hashesOf(const std::vector<sync::ManifestEntry>& manifest);

// Saves the index, warning "Could not save index: ..." on failure.
void saveIndexOrWarn(output::Printer& out, const repo::Repo& r, const repo::Index& index);

}  // namespace kiv::cmd
