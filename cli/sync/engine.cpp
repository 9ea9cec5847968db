#include "sync/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// How many transfers run at once. A run that may grow starts narrow and, after each window of
// finished transfers, doubles its width while that raised the rate of finished files by a
// quarter; the first time it did not, the width stays. Where each file waits on a round trip,
// more at once means more done; where the disk or the processor is the limit, it does not.
class Width {
 public:
  using Clock = std::chrono::steady_clock;

  Width(int start, int most)
      : now_(std::max(start, 1)), most_(std::max(most, now_)), windowStart_(Clock::now()) {}

  int Now() const { return now_; }

  // One transfer finished; true when the width grew.
  bool Finished() {
    if (now_ >= most_) return false;
    ++finished_;
    Clock::time_point t = Clock::now();
    auto elapsed = std::chrono::duration<double>(t - windowStart_).count();
    // Windows long enough that one slow file does not decide.
    if (finished_ < 2 * now_ || elapsed < kMinWindow) return false;
    double rate = finished_ / elapsed;
    bool grow = lastRate_ == 0 || rate >= lastRate_ * 1.25;
    lastRate_ = rate;
    finished_ = 0;
    windowStart_ = t;
    if (!grow) {
      most_ = now_;
      return false;
    }
    now_ = std::min(now_ * 2, most_);
    return true;
  }

 private:
  static constexpr double kMinWindow = 0.05;  // seconds
  int now_;
  int most_;
  int finished_ = 0;
  double lastRate_ = 0;
  Clock::time_point windowStart_;
};

// Runs the jobs 0..count-1 in order on up to `width.Now()` threads (this one included), more as
// the width grows. `begin(i)` runs under `mu`, in order, and says whether job i transfers at
// all; `transfer(i)` runs without it and returns false on a failure, after which no further job
// begins. Returns whether a cancellation stopped jobs from beginning.
template <class Begin, class Transfer>
bool runInOrder(const Context& ctx, Width width, size_t count, std::mutex& mu, Begin begin,
                Transfer transfer) {
  size_t next = 0;
  bool stop = false;
  bool interrupted = false;
  std::vector<std::thread> helpers;  // under mu
  size_t threads = 1;                // this one included
  std::function<void()> work;
  auto widen = [&] {  // under mu
    size_t want = std::min(count, static_cast<size_t>(width.Now()));
    for (; threads < want; ++threads) helpers.emplace_back(work);
  };
  work = [&] {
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
      bool ok = transfer(i);
      std::lock_guard lock(mu);
      if (!ok) {
        stop = true;
      } else if (width.Finished()) {
        widen();
      }
    }
  };
  {
    std::lock_guard lock(mu);
    widen();
  }
  work();
  for (size_t t = 0;; ++t) {
    std::thread helper;
    {
      std::lock_guard lock(mu);
      if (t >= helpers.size()) break;
      helper = std::move(helpers[t]);
    }
    helper.join();
  }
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
  PullOutcome out;
  // Verified downloads wait, unflushed, until a batch is full; then one flush of the file system
  // makes them all durable before their renames.
  std::vector<StagedDownload> staged;                  // under mu
  std::vector<size_t> stagedIndex;                     // under mu
  int64_t stagedBytes = 0;                             // under mu
  auto skipOrFail = [&](size_t i, const Error& err) {  // under mu
    if (std::optional<std::string> why = skipReason(err)) {
      Report.FileSkipped(files[i].Path, *why);
      results[i] = Done::Skipped;
      return true;
    }
    errors[i] = Error::Wrap(fmt::format("pulling {}", files[i].Path), err);
    return false;
  };
  auto commit = [&](std::vector<StagedDownload> batch, std::vector<size_t> index) {
    std::vector<Status> done = CommitStaged(batch, dirSyncs);
    std::lock_guard lock(mu);
    bool ok = true;
    for (size_t k = 0; k < index.size(); ++k) {
      size_t i = index[k];
      if (!done[k]) {
        ok = skipOrFail(i, done[k].error()) && ok;
        continue;
      }
      results[i] = Done::Pulled;
    }
    return ok;
  };
  bool interrupted = runInOrder(
      ctx, Width(Transfers, GrowTo), files.size(), mu,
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
        Result<StagedDownload> got = Fail("not run");
        {
          ByteMeter meter(Report, mu, file.Path, file.Size);
          got = StageDownload(
              Client, ctx, absFolder,
              {file.Path, file.FileID, file.SHA256, file.Size, file.Expect, meter.Callback()});
        }
        std::vector<StagedDownload> batch;
        std::vector<size_t> index;
        {
          std::lock_guard lock(mu);
          if (!got) return skipOrFail(i, got.error());
          stagedBytes += got->Size();
          staged.push_back(std::move(*got));
          stagedIndex.push_back(i);
          if (staged.size() < kStagedFiles && stagedBytes < kStagedBytes) return true;
          batch.swap(staged);
          index.swap(stagedIndex);
          stagedBytes = 0;
        }
        return commit(std::move(batch), std::move(index));
      });
  // What was verified lands even when the run stopped early, as a transfer under way would.
  if (!staged.empty()) commit(std::move(staged), std::move(stagedIndex));
  // The renames are flushed once a directory, before the caller records any file as pulled.
  Status flushed = dirSyncs.FlushAll();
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

Result<std::vector<std::string>> Engine::RunPush(const Context& ctx, const std::string& absFolder,
                                                 const std::vector<PushChange>& changes,
                                                 const config::KivConfig* settings) {
  const auto total = static_cast<int64_t>(changes.size());
  std::vector<std::optional<Error>> errors(changes.size());
  std::vector<std::string> ids(changes.size());
  int64_t pushed = 0;
  std::mutex mu;
  bool interrupted = runInOrder(
      ctx, Width(Transfers, GrowTo), changes.size(), mu,
      [&](size_t i) {
        Report.PushStarted(changes[i].Path, static_cast<int64_t>(i) + 1, total);
        return true;
      },
      [&](size_t i) {
        const PushChange& change = changes[i];
        Result<std::string> sent;
        {
          ByteMeter meter(Report, mu, change.Path, change.Size);
          sent = Client.PushFile(ctx, metadataFor(change, settings), absFolder + "/" + change.Path,
                                 meter.Callback());
        }
        if (!sent) {
          errors[i] = Error::Wrap(fmt::format("pushing {}", change.Path), sent.error());
          return false;
        }
        ids[i] = std::move(*sent);
        std::lock_guard lock(mu);
        ++pushed;
        return true;
      });
  if (interrupted) {
    Report.PushInterrupted(pushed, total);
    return Fail(Context::CancelledErr());
  }
  if (Status failed = firstFailure(errors); !failed) return Fail(std::move(failed.error()));
  return ids;
}

}  // namespace kiv::sync
