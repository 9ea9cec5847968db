#include "sync/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "api/errors.h"
#include "sync/safepath.h"

namespace kiv::sync {

namespace {

api::PushMetadata metadataFor(const PushChange& change, const config::KivConfig* settings) {
  api::PushMetadata meta{.Path = change.Path,
                         .SHA256 = change.SHA256,
                         .Size = change.Size,
                         .LastModified = change.LastModified,
                         .Visibility = std::string(ToString(change.Visibility))};
  if (settings != nullptr) {
    if (auto it = settings->Files.find(change.Path); it != settings->Files.end()) {
      meta.Caption = it->second.Caption;
      meta.SortOrder = it->second.Sort;
    }
  }
  return meta;
}

// Why a failed download is only skipped: the local file changed since the scan, or another
// device replaced or deleted that version on the server meanwhile. The next run plans it again.
std::optional<std::string> skipReason(const Error& err) {
  if (err.Find<ChangedLocally>() != nullptr) return err.Message();
  const api::APIError* api = api::FindAPIError(err);
  if (api != nullptr && api->StatusCode == 404) return "the server no longer has this version";
  return std::nullopt;
}

// Runs the jobs 0..count-1 in order on up to `workers` threads (this one included). `begin(i)`
// runs under `mu`, in order, and says whether job i transfers at all; `transfer(i)` runs
// without it and returns false on a failure, after which no further job begins. Returns
// whether a cancellation stopped jobs from beginning.
template <class Begin, class Transfer>
bool runInOrder(const Context& ctx, int workers, size_t count, std::mutex& mu, Begin begin,
                Transfer transfer) {
  size_t next = 0;
  bool stop = false;
  bool interrupted = false;
  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(mu);
        for (;;) {
          if (stop || next >= count) return;
          if (ctx.Cancelled()) {
            interrupted = stop = true;
            return;
          }
          i = next++;
          if (begin(i)) break;
        }
      }
      if (!transfer(i)) {
        std::lock_guard lock(mu);
        stop = true;
      }
    }
  };
  size_t threads = std::min(count, static_cast<size_t>(std::max(workers, 1)));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  return interrupted;
}

// Reports the bytes of one large file, at most once per interval, under the report lock.
class ByteMeter {
 public:
  ByteMeter(TransferStatus& report, std::mutex& mu, const std::string& path, int64_t total)
      : report_(report), mu_(mu), path_(path), total_(total) {}
  ByteMeter(const ByteMeter&) = delete;
  ByteMeter& operator=(const ByteMeter&) = delete;
  ~ByteMeter() {
    if (!reported_) return;
    std::lock_guard lock(mu_);
    report_.TransferEnded(path_);
  }

  // Empty for files too small to be worth it.
  api::ByteProgress Callback() {
    if (total_ <= kByteProgressMin) return {};
    return [this](int64_t done) { update(done); };
  }

 private:
  void update(int64_t done) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < kByteProgressInterval) return;
    last_ = now;
    reported_ = true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    std::lock_guard lock(mu_);
    report_.BytesMoved(path_, done, total_, elapsed);
  }

  TransferStatus& report_;
  std::mutex& mu_;
  const std::string& path_;
  int64_t total_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
  bool reported_ = false;
};

// The first failure in list order.
Status firstFailure(std::vector<std::optional<Error>>& errors) {
  for (auto& e : errors) {
    if (e) return Fail(std::move(*e));
  }
  return {};
}

}  // namespace

PullOutcome Engine::RunPull(const Context& ctx, const std::string& absFolder,
                            const std::vector<PullFileInfo>& files) {
  enum class Done { NotRun, Pulled, Skipped };
  const auto total = static_cast<int64_t>(files.size());
  std::vector<Done> results(files.size(), Done::NotRun);
  std::vector<std::optional<Error>> errors(files.size());
  std::mutex mu;
  PendingDirSyncs dirSyncs;
  bool interrupted = runInOrder(
      ctx, Transfers, files.size(), mu,
      [&](size_t i) {
        if (!IsSafeLocalTarget(absFolder, files[i].Path)) {
          Report.UnsafePathSkipped(files[i].Path);
          return false;
        }
        Report.PullStarted(files[i].Path, static_cast<int64_t>(i) + 1, total);
        return true;
      },
      [&](size_t i) {
        const PullFileInfo& file = files[i];
        Status got;
        {
          ByteMeter meter(Report, mu, file.Path, file.Size);
          got = DownloadVerified(Client, ctx, absFolder,
                                 {file.Path, file.FileID, file.SHA256, file.Size, file.Expect,
                                  meter.Callback(), &dirSyncs});
        }
        if (got) {
          results[i] = Done::Pulled;
          return true;
        }
        if (std::optional<std::string> why = skipReason(got.error())) {
          std::lock_guard lock(mu);
          Report.FileSkipped(file.Path, *why);
          results[i] = Done::Skipped;
          return true;
        }
        errors[i] = Error::Wrap(fmt::format("pulling {}", file.Path), got.error());
        return false;
      });
  // The renames are flushed once a directory, before the caller records any file as pulled.
  Status flushed = dirSyncs.FlushAll();
  PullOutcome out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i] == Done::Pulled) out.Pulled.push_back(files[i].Path);
    if (results[i] == Done::Skipped) out.Skipped.push_back(files[i].Path);
  }
  if (interrupted) {
    out.Status = Fail(Context::CancelledErr());
  } else {
    out.Status = firstFailure(errors);
  }
  if (out.Status && !flushed) out.Status = flushed;
  return out;
}

Status Engine::RunPush(const Context& ctx, const std::string& absFolder,
                       const std::vector<PushChange>& changes, const config::KivConfig* settings) {
  const auto total = static_cast<int64_t>(changes.size());
  std::vector<std::optional<Error>> errors(changes.size());
  int64_t pushed = 0;
  std::mutex mu;
  bool interrupted = runInOrder(
      ctx, Transfers, changes.size(), mu,
      [&](size_t i) {
        Report.PushStarted(changes[i].Path, static_cast<int64_t>(i) + 1, total);
        return true;
      },
      [&](size_t i) {
        const PushChange& change = changes[i];
        Status sent;
        {
          ByteMeter meter(Report, mu, change.Path, change.Size);
          sent = Client.PushFile(ctx, metadataFor(change, settings), absFolder + "/" + change.Path,
                                 meter.Callback());
        }
        if (!sent) {
          errors[i] = Error::Wrap(fmt::format("pushing {}", change.Path), sent.error());
          return false;
        }
        std::lock_guard lock(mu);
        ++pushed;
        return true;
      });
  if (interrupted) {
    Report.PushInterrupted(pushed, total);
    return Fail(Context::CancelledErr());
  }
  return firstFailure(errors);
}

}  // namespace kiv::sync
