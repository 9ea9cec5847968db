/*
 * Implements Printer. Each public operation either builds a JSONEvent for emit, which stamps
 * protocol 1 and writes one encoded line, or formats human text. Human text and events go through
 * out_ and err_, wrappers that first erase the rewritten transfer line when one shows.
 * TransferProgress and TransferDone write through rawOut_ directly, so they can keep that line
 * without clearing it. The LiveLine state is shared between the printer and both wrappers.
 * NewPrinter takes the terminal flag from standard output and writes to descriptors 1 and 2.
 */
#include "output/printer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "base/fs.h"
#include "output/event_json.h"

namespace kiv::output {

namespace {

// ANSI escape sequences for green, blue, yellow and red foreground, dim intensity, and reset of
// all attributes.
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// Status lines are coloured whatever the terminal, so they do not depend on IsTTY.
const char* localChangeColour(std::string_view code) {
  // Any code other than M and D, including A or an unknown code, is shown green.
  if (code == "M") return kYellow;
  if (code == "D") return kRed;
  return kGreen;
}

// Absent remote status counts as nothing to show, and negative counts are treated like zero.
bool remoteAllZero(const std::optional<RemoteStatusJSON>& remote) {
  return !remote.has_value() ||
         (remote->ToPull <= 0 && remote->ToDelete <= 0 && remote->Conflicts <= 0);
}

// Codes other than C, P and RD give "", which the caller skips, so an unknown remote code prints
// no line.
std::string remoteChangeLine(const RemoteChangeJSON& c) {
  if (c.Change == "C") return fmt::format("  {}⚡{} {} (conflict)\n", kYellow, kReset, c.Path);
  if (c.Change == "P") return fmt::format("  {}↓{} {}\n", kBlue, kReset, c.Path);
  if (c.Change == "RD") return fmt::format("  {}×{} {}\n", kRed, kReset, c.Path);
  return "";
}

// Only non-zero parts are listed, in fixed order. Three pushes and one resolved conflict give
// "Synced: 3 pushed, 1 conflicts resolved", and all zeros give just "Synced".
std::string bidiSummary(const SyncSummary& s) {
  std::vector<std::string> parts;
  if (s.Pushed > 0) parts.push_back(fmt::format("{} pushed", s.Pushed));
  if (s.Pulled > 0) parts.push_back(fmt::format("{} pulled", s.Pulled));
  if (s.DeletedServer > 0) parts.push_back(fmt::format("{} deleted from server", s.DeletedServer));
  if (s.DeletedLocal > 0) parts.push_back(fmt::format("{} deleted locally", s.DeletedLocal));
  if (s.ConflictsResolved > 0) {
    parts.push_back(fmt::format("{} conflicts resolved", s.ConflictsResolved));
  }
  if (parts.empty()) return "Synced";
  return fmt::format("Synced: {}", fmt::join(parts, ", "));
}

Printer::Writer fdWriter(int fd) {
  // One write per line in the normal case; a short write is finished off rather than lost.
  return [fd](std::string_view text) { (void)WriteAll(fd, text, "output"); };
}

// Writes `w` gets after clearing the transfer line, if one shows.
Printer::Writer clearingFirst(std::shared_ptr<void> state, Printer::Writer raw, Printer::Writer w,
                              bool* shown) {
  // state is captured only to keep the LiveLine alive as long as the writer, since shown points
  // into it. The carriage return plus erase-to-end sequence goes through raw, so the new text
  // starts at column 0 on a blank line.
  return [state = std::move(state), raw = std::move(raw), w = std::move(w),
          shown](std::string_view text) {
    if (*shown) {
      raw("\r\x1b[K");
      *shown = false;
    }
    w(text);
  };
}

// Binary units: 1023 gives "1023 B", 1536 gives "1.5 KiB", and from 1 GiB two decimals are shown,
// so 1610612736 gives "1.50 GiB".
std::string byteSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < (int64_t{1} << 20)) return fmt::format("{:.1f} KiB", n / 1024.0);
  if (n < (int64_t{1} << 30)) return fmt::format("{:.1f} MiB", n / 1048576.0);
  return fmt::format("{:.2f} GiB", n / 1073741824.0);
}

std::string duration(double seconds) {
  // Rounds to whole seconds by adding 0.5 and truncating. 3725.4 s becomes 3725 and prints
  // "1:02:05", while 125.6 s becomes 126 and prints "2:06", with minutes unpadded below an hour.
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// One conflicting path listed under a sync message: marked on a terminal, plain text otherwise.
std::string conflictListLine(bool tty, const std::string& path, std::string_view ttySuffix) {
  // The terminal form appends ttySuffix, while the plain form always says "conflict:" and drops
  // the suffix.
  if (tty) return fmt::format("  {}⚡{} {}{}\n", kYellow, kReset, path, ttySuffix);
  return fmt::format("  conflict: {}\n", path);
}

}  // namespace

// rawOut_ copies out in the initializer list before the body moves out into the wrapper; reversing
// that order would leave rawOut_ empty. live_ already exists through its default member
// initializer. Both wrappers watch the same Shown flag, so an error line on standard error also
// erases the progress line on standard output.
Printer::Printer(bool jsonMode, bool isTTY, Writer out, Writer err)
    : IsTTY(isTTY), JSONMode(jsonMode), rawOut_(out) {
  out_ = clearingFirst(live_, rawOut_, std::move(out), &live_->Shown);
  err_ = clearingFirst(live_, rawOut_, std::move(err), &live_->Shown);
}

void Printer::emit(JSONEvent e) {
  // Every event carries protocol 1, set here so callers never fill it in; e is taken by value, so
  // the caller's event is untouched.
  e.Protocol = 1;
  out_(EncodeEvent(e) + "\n");
}

void Printer::symbolLine(const char* colour, std::string_view symbol, std::string_view plainPrefix,
                         std::string_view msg) {
  if (IsTTY) {
    out_(fmt::format("{}{}{} {}\n", colour, symbol, kReset, msg));
  } else {
    out_(fmt::format("{}{}\n", plainPrefix, msg));
  }
}

void Printer::Version(std::string_view version) {
  // Returning emit's void result ends the call in JSON mode, so no human text follows an event;
  // the other operations use the same pattern.
  if (JSONMode) return emit({.Type = "version", .Version = std::string(version)});
  out_(fmt::format("kiv v{}\n", version));
}

void Printer::Repos(const std::vector<RepoInfo>& repos) {
  if (JSONMode) return emit({.Type = "repos", .Repos = repos});
  // An empty list shows as an info line in human mode, while in JSON mode an empty Repos leaves
  // the repos key out.
  if (repos.empty()) return Info("No repos yet.");
  for (const RepoInfo& r : repos) {
    if (IsTTY) {
      out_(fmt::format("  {}{}{}  {}({}){}  [{}]\n", kGreen, r.Name, kReset, kDim, r.Slug, kReset,
                       r.Visibility));
    } else {
      out_(fmt::format("  {} ({}) [{}]\n", r.Name, r.Slug, r.Visibility));
    }
  }
}

void Printer::Info(std::string_view msg) {
  if (JSONMode) return emit({.Type = "info", .Message = std::string(msg)});
  symbolLine(kBlue, "ℹ", "INFO: ", msg);
}

void Printer::Success(std::string_view msg) {
  if (JSONMode) return emit({.Type = "success", .Message = std::string(msg)});
  symbolLine(kGreen, "✓", "OK: ", msg);
}

void Printer::Warn(std::string_view msg) {
  if (JSONMode) return emit({.Type = "warn", .Message = std::string(msg)});
  symbolLine(kYellow, "⚠", "WARN: ", msg);
}

// The empty code is left out of the JSON event by the encoder.
void Printer::Error(std::string_view msg) { ErrorCode(msg, ""); }

void Printer::ErrorCode(std::string_view msg, std::string_view code) {
  if (JSONMode) {
    return emit({.Type = "error", .Error = std::string(msg), .Code = std::string(code)});
  }
  // This is the only human output sent to standard error; every other human line uses standard
  // output.
  if (IsTTY) {
    err_(fmt::format("{}✗{} {}\n", kRed, kReset, msg));
  } else {
    err_(fmt::format("ERROR: {}\n", msg));
  }
}

void Printer::Progress(std::string_view msg) {
  if (JSONMode) return emit({.Type = "progress", .Message = std::string(msg)});
  symbolLine(kDim, "…", "... ", msg);
}

void Printer::PushProgress(std::string_view file, int64_t current, int64_t total) {
  if (JSONMode) {
    // A Current or Total of 0 is dropped from the event by the encoder, like any zero count.
    return emit({.Type = "push", .File = std::string(file), .Current = current, .Total = total});
  }
  symbolLine(kDim, "…", "... ", fmt::format("Pushing {} ({}/{})", file, current, total));
}

void Printer::DeleteProgress(int64_t total) {
  if (JSONMode) return emit({.Type = "delete", .Total = total});
  symbolLine(kDim, "…", "... ", fmt::format("Deleting {} files from server...", total));
}

void Printer::PullProgress(std::string_view file, int64_t current, int64_t total) {
  if (JSONMode) {
    return emit({.Type = "pull", .File = std::string(file), .Current = current, .Total = total});
  }
  symbolLine(kDim, "…", "... ", fmt::format("Pulling {} ({}/{})", file, current, total));
}

void Printer::TransferProgress(std::string_view file, int64_t done, int64_t total, double seconds) {
  if (JSONMode) {
    return emit({.Type = "transfer", .File = std::string(file), .BytesDone = done, .Total = total});
  }
  // Without a terminal no human transfer progress is written at all.
  if (!IsTTY) return;
  // With no elapsed time the rate is 0 and the time left shows "--". For example, 50 MiB of 200
  // MiB after 10 s gives 5 MiB/s and 150 MiB left, so "0:30". Remaining bytes are clamped at 0
  // when done exceeds total.
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string left =
      rate > 0 ? duration(static_cast<double>(std::max<int64_t>(total - done, 0)) / rate) : "--";
  std::string line =
      fmt::format("{}…{} {}  {} / {}  {}/s  {} left", kDim, kReset, file, byteSize(done),
                  byteSize(total), byteSize(static_cast<int64_t>(rate)), left);
  // Written through rawOut_, not out_, so the wrapper does not clear the line being redrawn. The
  // trailing erase removes leftovers of a longer previous line.
  rawOut_("\r" + line + "\x1b[K");
  // Marking the line shown makes the next out_ or err_ write clear it first. File lets
  // TransferDone clear only its own transfer's line.
  live_->Shown = true;
  live_->File = std::string(file);
}

void Printer::TransferDone(std::string_view file) {
  // A transfer whose line has since been replaced by another file's leaves that other line in
  // place.
  if (!live_->Shown || live_->File != file) return;
  rawOut_("\r\x1b[K");
  live_->Shown = false;
}

void Printer::PullComplete(int64_t pulled, const std::vector<std::string>& pulledFiles) {
  if (JSONMode) return emit({.Type = "complete", .Pulled = pulled, .PulledFiles = pulledFiles});
  Success(fmt::format("Pulled {} files", pulled));
}

void Printer::statusLines(const std::vector<StatusChange>& changes) {
  for (const StatusChange& c : changes) {
    out_(fmt::format("  {}{}{} {}\n", localChangeColour(c.Change), c.Change, kReset, c.Path));
  }
}

void Printer::StatusChanges(const std::vector<StatusChange>& changes) {
  if (JSONMode) return emit({.Type = "status", .Changes = ChangesValue(changes)});
  // An empty list gives a success line in human mode, but in JSON a status event with changes set
  // to null.
  if (changes.empty()) return Success("Everything up to date");
  statusLines(changes);
}

void Printer::StatusChangesWithRemote(const std::vector<StatusChange>& changes,
                                      const std::optional<RemoteStatusJSON>& remote) {
  if (JSONMode) {
    return emit(
        {.Type = "status", .Changes = ChangesValue(changes), .Remote = RemoteValue(remote)});
  }
  // Only the three counts decide whether the server side has anything to show.
  if (changes.empty() && remoteAllZero(remote)) return Success("Everything up to date");
  statusLines(changes);
  if (remoteAllZero(remote)) return;
  // A blank line separates the local lines from the remote block only when local lines were
  // printed.
  if (!changes.empty()) out_("\n");
  out_("Remote:\n");
  // The counts decide that the block prints, but only listed changes produce lines, so non-zero
  // counts with no list print a bare "Remote:" heading.
  for (const RemoteChangeJSON& c : remote->Changes.value_or(std::vector<RemoteChangeJSON>{})) {
    std::string line = remoteChangeLine(c);
    if (!line.empty()) out_(line);
  }
}

void Printer::ConflictRename(std::string_view path, std::string_view newPath) {
  if (JSONMode) {
    return emit({.Type = "resolved",
                 .File = std::string(path),
                 .RenamedTo = std::string(newPath),
                 .Resolution = "keep-both"});
  }
  if (IsTTY) {
    out_(fmt::format("{}⚠{} Conflict resolved (kept both): {} → {}\n", kYellow, kReset, path,
                     newPath));
  } else {
    out_(fmt::format("RESOLVED: {} -> {} (kept both)\n", path, newPath));
  }
}

void Printer::PullPreview(const PullPlanSummary& plan) {
  if (JSONMode) {
    return emit({.Type = "preview",
                 .ToPull = plan.ToPull,
                 .ToDelete = plan.ToDelete,
                 .Conflicts = plan.Conflicts,
                 .ConflictFiles = plan.ConflictFiles});
  }
  // Conflict paths here are always plain text with no terminal marking, unlike in the sync plan.
  out_(fmt::format("Pull preview: {} to pull, {} to delete, {} conflicts\n", plan.ToPull,
                   plan.ToDelete, plan.Conflicts));
  for (const std::string& f : plan.ConflictFiles) out_(fmt::format("  conflict: {}\n", f));
}

void Printer::SyncComplete(const PushSummary& done) {
  if (JSONMode) {
    return emit({.Type = "complete",
                 .Pushed = done.Pushed,
                 .Deleted = done.Deleted,
                 .PushedFiles = done.PushedFiles,
                 .DeletedFiles = done.DeletedFiles});
  }
  // The delete count is mentioned only when it is non-zero.
  if (done.Deleted != 0) {
    return Success(fmt::format("Pushed {} files, deleted {} files", done.Pushed, done.Deleted));
  }
  Success(fmt::format("Pushed {} files", done.Pushed));
}

void Printer::SyncPlanPreview(const SyncPlanSummary& plan) {
  if (JSONMode) {
    return emit({.Type = "plan",
                 .ToPull = plan.ToPull,
                 .ToPush = plan.ToPush,
                 .ToDeleteServer = plan.ToDeleteServer,
                 .ToDeleteLocal = plan.ToDeleteLocal,
                 .Conflicts = plan.Conflicts,
                 .ConflictFiles = plan.ConflictFiles,
                 .Entries = EntriesValue(plan.Entries)});
  }
  std::string head =
      fmt::format("Sync plan: {} to push, {} to pull, {} server deletes, {} local deletes",
                  plan.ToPush, plan.ToPull, plan.ToDeleteServer, plan.ToDeleteLocal);
  // Conflicts join the heading only when positive, while the other four counts are always written.
  if (plan.Conflicts > 0) head += fmt::format(", {} conflicts", plan.Conflicts);
  out_(head + "\n");
  for (const std::string& f : plan.ConflictFiles) out_(conflictListLine(IsTTY, f, " (conflict)"));
}

void Printer::SyncConflictsBlocking(const std::vector<std::string>& paths) {
  // The count comes from the list size, so it always matches the paths listed.
  auto count = static_cast<int64_t>(paths.size());
  if (JSONMode) {
    // The JSON message differs from the human one; only the human message names the three
    // strategies.
    return emit({.Type = "error",
                 .Error = fmt::format(
                     "{} file(s) have conflicts. Use --resolve to choose a strategy.", count),
                 .Conflicts = count,
                 .ConflictFiles = paths});
  }
  Error(fmt::format(
      "{} file(s) have conflicts. Use --resolve (keep-mine|keep-theirs|keep-both) to resolve.",
      count));
  // The paths follow the error line but go to standard output, while the error line itself goes to
  // standard error.
  for (const std::string& p : paths) out_(conflictListLine(IsTTY, p, ""));
}

void Printer::BidiSyncComplete(const SyncSummary& done) {
  if (JSONMode) {
    return emit({.Type = "complete",
                 .Pushed = done.Pushed,
                 .Pulled = done.Pulled,
                 .PushedFiles = done.PushedFiles,
                 .PulledFiles = done.PulledFiles,
                 .DeletedServer = done.DeletedServer,
                 .DeletedLocal = done.DeletedLocal,
                 .DeletedServerFiles = done.DeletedServerFiles,
                 .DeletedLocalFiles = done.DeletedLocalFiles,
                 .ConflictsResolved = done.ConflictsResolved});
  }
  Success(bidiSummary(done));
}

void Printer::SyncConflictEvent(std::string_view path, std::string_view conflictType) {
  if (JSONMode) {
    return emit(
        {.Type = "conflict", .File = std::string(path), .ConflictType = std::string(conflictType)});
  }
  if (IsTTY) {
    out_(fmt::format("{}⚡{} Conflict: {} ({})\n", kYellow, kReset, path, conflictType));
  } else {
    out_(fmt::format("CONFLICT: {} ({})\n", path, conflictType));
  }
}

void Printer::SyncResolvedEvent(std::string_view path, std::string_view resolution,
                                std::string_view renamedTo) {
  if (JSONMode) {
    return emit({.Type = "resolved",
                 .File = std::string(path),
                 .RenamedTo = std::string(renamedTo),
                 .Resolution = std::string(resolution)});
  }
  std::string msg = fmt::format("Resolved: {} → {}", path, resolution);
  // The rename is mentioned only when renamedTo is non-empty.
  if (!renamedTo.empty()) msg += fmt::format(" (renamed to {})", renamedTo);
  Success(msg);
}

void Printer::DeleteLocalProgress(int64_t total) {
  // This shares the type "delete" with DeleteProgress, so in JSON only the message tells the two
  // apart.
  if (JSONMode) return emit({.Type = "delete", .Message = "Deleting local files", .Total = total});
  symbolLine(kDim, "…", "... ", fmt::format("Deleting {} local files...", total));
}

void Printer::Auth(std::string_view authState, std::string_view email, std::string_view username) {
  if (!JSONMode) return;
  emit({.Type = "auth",
        .AuthState = std::string(authState),
        .Email = std::string(email),
        .Username = std::string(username)});
}

void Printer::EmitInitComplete(int64_t indexed) {
  if (!JSONMode) return;
  // An Indexed of 0 is dropped from the event by the encoder.
  emit({.Type = "complete", .Message = "Initialized .kiv repository", .Indexed = indexed});
}

std::unique_ptr<Printer> NewPrinter(bool jsonMode) {
  struct stat st {};
  // A failed fstat, a pipe or a regular file gives false. Standard error is not checked, though
  // IsTTY also colours its lines.
  bool isTTY = ::fstat(1, &st) == 0 && S_ISCHR(st.st_mode);
  return std::make_unique<Printer>(jsonMode, isTTY, fdWriter(1), fdWriter(2));
}

}  // namespace kiv::output
