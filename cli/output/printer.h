// The one output path of the command-line program: short human lines, or in JSON mode one
// NDJSON event per line on standard output (the stream the tray reads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::output {

// One local change as the status command shows it: code "A", "M" or "D".
struct StatusChange {
  std::string Path;
  std::string Change;
};

// One remote change: code "P", "C" or "RD".
struct RemoteChangeJSON {
  std::string Path;
  std::string Change;
};

// The remote half of a status event. Every key is always written; a missing or empty
// `Changes` is written as null (the server has nothing new).
struct RemoteStatusJSON {
  int64_t ToPull = 0;
  int64_t ToDelete = 0;
  int64_t Conflicts = 0;
  std::optional<std::vector<RemoteChangeJSON>> Changes;
};

// One planned action of a dry-run sync: "push", "pull", "delete-server", "delete-local" or
// "conflict".
struct SyncPlanEntry {
  std::string Path;
  std::string Action;
};

// What a dry-run pull would do.
struct PullPlanSummary {
  int64_t ToPull = 0;
  int64_t ToDelete = 0;
  int64_t Conflicts = 0;
  std::vector<std::string> ConflictFiles;
};

// What a push sent and deleted.
struct PushSummary {
  int64_t Pushed = 0;
  int64_t Deleted = 0;
  std::vector<std::string> PushedFiles;
  std::vector<std::string> DeletedFiles;
};

// What a dry-run sync would do.
struct SyncPlanSummary {
  int64_t ToPush = 0;
  int64_t ToPull = 0;
  int64_t ToDeleteServer = 0;
  int64_t ToDeleteLocal = 0;
  int64_t Conflicts = 0;
  std::vector<std::string> ConflictFiles;
  std::vector<SyncPlanEntry> Entries;
};

// What a sync did in both directions.
struct SyncSummary {
  int64_t Pushed = 0;
  int64_t Pulled = 0;
  int64_t DeletedServer = 0;
  int64_t DeletedLocal = 0;
  int64_t ConflictsResolved = 0;
  std::vector<std::string> PushedFiles;
  std::vector<std::string> PulledFiles;
  std::vector<std::string> DeletedServerFiles;
  std::vector<std::string> DeletedLocalFiles;
};

struct RepoInfo {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Visibility;
};

// A value field of an event with three states: not set (key left out), set to null, or set to
// a value.
using EventValue = std::optional<OrderedJson>;

// One line of the event stream. Keys are written in field order; every field but `Type` is
// left out when empty (zero, "", empty list). `Changes`, `Remote` and `Entries` follow
// EventValue instead.
struct JSONEvent {
  std::string Type{};
  int64_t Protocol = 0;
  std::string Message{};
  std::string Version{};
  std::string File{};
  int64_t Current = 0;
  int64_t BytesDone = 0;
  int64_t Total = 0;
  int64_t Pushed = 0;
  int64_t Deleted = 0;
  int64_t Pulled = 0;
  std::vector<std::string> PushedFiles{};
  std::vector<std::string> DeletedFiles{};
  std::vector<std::string> PulledFiles{};
  std::string Error{};
  std::string Code{};
  int64_t Indexed = 0;
  EventValue Changes{};
  std::string RenamedTo{};
  int64_t ToPull = 0;
  int64_t ToPush = 0;
  int64_t ToDelete = 0;
  int64_t ToDeleteServer = 0;
  int64_t ToDeleteLocal = 0;
  int64_t Conflicts = 0;
  std::vector<std::string> ConflictFiles{};
  EventValue Remote{};
  int64_t DeletedServer = 0;
  int64_t DeletedLocal = 0;
  std::vector<std::string> DeletedServerFiles{};
  std::vector<std::string> DeletedLocalFiles{};
  int64_t ConflictsResolved = 0;
  EventValue Entries{};
  std::string ConflictType{};
  std::string Resolution{};
  std::string AuthState{};
  std::string Email{};
  std::string Username{};
  std::vector<RepoInfo> Repos{};
};

// Each operation writes exactly one event in JSON mode and only human text otherwise (Auth and
// EmitInitComplete write nothing in human mode). Each event or human line is one call of a
// Writer, so lines never interleave.
class Printer {
 public:
  using Writer = std::function<void(std::string_view)>;

  // `out` and `err` receive standard output and standard error text; JSON mode uses `out` only.
  Printer(bool jsonMode, bool isTTY, Writer out, Writer err);

  bool IsTTY = false;  // colours for both streams
  bool JSONMode = false;

  void Version(std::string_view version);
  void Repos(const std::vector<RepoInfo>& repos);
  void Info(std::string_view msg);
  void Success(std::string_view msg);
  void Warn(std::string_view msg);
  void Error(std::string_view msg);
  void ErrorCode(std::string_view msg, std::string_view code);
  void Progress(std::string_view msg);
  void PushProgress(std::string_view file, int64_t current, int64_t total);
  void DeleteProgress(int64_t total);
  void PullProgress(std::string_view file, int64_t current, int64_t total);
  void PullComplete(int64_t pulled, const std::vector<std::string>& pulledFiles);
  // How far one large transfer is, `seconds` after it began: in JSON mode a "transfer" event;
  // on a terminal one line that each call rewrites (bytes, total, rate, time left) and that the
  // next other line replaces; else nothing.
  void TransferProgress(std::string_view file, int64_t done, int64_t total, double seconds);
  // Clears the terminal line TransferProgress keeps, when it shows `file`.
  void TransferDone(std::string_view file);
  void StatusChanges(const std::vector<StatusChange>& changes);
  // `remote` is absent when the remote check was skipped.
  void StatusChangesWithRemote(const std::vector<StatusChange>& changes,
                               const std::optional<RemoteStatusJSON>& remote);
  void ConflictRename(std::string_view path, std::string_view newPath);
  void PullPreview(const PullPlanSummary& plan);
  void SyncComplete(const PushSummary& done);
  void SyncPlanPreview(const SyncPlanSummary& plan);
  void SyncConflictsBlocking(const std::vector<std::string>& paths);
  void BidiSyncComplete(const SyncSummary& done);
  void SyncConflictEvent(std::string_view path, std::string_view conflictType);
  void SyncResolvedEvent(std::string_view path, std::string_view resolution,
                         std::string_view renamedTo);
  void DeleteLocalProgress(int64_t total);
  void Auth(std::string_view authState, std::string_view email, std::string_view username);
  void EmitInitComplete(int64_t indexed);

 private:
  void emit(JSONEvent e);
  // One human line on standard output: TTY form "<colour><symbol><reset> msg", else
  // "<plainPrefix>msg".
  void symbolLine(const char* colour, std::string_view symbol, std::string_view plainPrefix,
                  std::string_view msg);
  void statusLines(const std::vector<StatusChange>& changes);

  // The terminal line TransferProgress keeps; any other output clears it first.
  struct LiveLine {
    bool Shown = false;
    std::string File;
  };
  std::shared_ptr<LiveLine> live_ = std::make_shared<LiveLine>();
  Writer rawOut_;
  Writer out_;
  Writer err_;
};

// A printer on file descriptors 1 and 2, unbuffered; IsTTY tells whether standard output is a
// character device.
std::unique_ptr<Printer> NewPrinter(bool jsonMode);

}  // namespace kiv::output
