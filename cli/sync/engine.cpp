#include "sync/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "sync/safepath.h"

namespace kiv::sync {

namespace {

// Streams one download into `target`, created or truncated; the target is removed when
// anything fails so that no partial file is left under the real name.
Status downloadTo(api::SyncClient& client, const Context& ctx, const PullFileInfo& file,
                  const std::string& target) {
  size_t slash = target.rfind('/');
  if (auto made = MkdirAll(target.substr(0, slash), 0755); !made) {
    return Fail(Error::Wrap(fmt::format("creating directory for {}", file.Path), made.error()));
  }
  // O_NOFOLLOW: a symbolic link put in place after the safety check is not written through.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error cause = Error::FromErrno("open " + target, errno);
    return Fail(Error::Wrap(fmt::format("opening {} for writing", file.Path), cause));
  }
  Status got = client.PullFile(ctx, file.FileID, [fd, &target](std::string_view chunk) {
    return WriteAll(fd, chunk, target);
  });
  // A failed close can mean the data never reached the disk.
  if (close(fd) != 0 && got) got = Fail(Error::FromErrno("close " + target, errno));
  if (!got) {
    unlink(target.c_str());
    return Fail(Error::Wrap(fmt::format("pulling {}", file.Path), got.error()));
  }
  return {};
}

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

}  // namespace

PullOutcome Engine::RunPull(const Context& ctx, const std::string& absFolder,
                            const std::vector<PullFileInfo>& files) {
  PullOutcome out;
  const auto total = static_cast<int64_t>(files.size());
  for (int64_t i = 0; i < total; ++i) {
    const PullFileInfo& file = files[i];
    if (ctx.Cancelled()) {
      out.Status = Fail(Context::CancelledErr());
      return out;
    }
    if (!IsSafeLocalTarget(absFolder, file.Path)) {
      Printer.Warn(fmt::format("Skipping {}: unsafe path", file.Path));
      continue;
    }
    Printer.PullProgress(file.Path, i + 1, total);
    if (Status got = downloadTo(Client, ctx, file, absFolder + "/" + file.Path); !got) {
      out.Status = std::move(got);
      return out;
    }
    out.Pulled.push_back(file.Path);
  }
  return out;
}

Status Engine::RunPush(const Context& ctx, const std::string& absFolder,
                       const std::vector<PushChange>& changes, const config::KivConfig* settings) {
  const auto total = static_cast<int64_t>(changes.size());
  for (int64_t i = 0; i < total; ++i) {
    const PushChange& change = changes[i];
    if (ctx.Cancelled()) {
      Printer.Warn(fmt::format("Push interrupted. {} of {} files pushed.", i, total));
      return Fail(Context::CancelledErr());
    }
    Printer.PushProgress(change.Path, i + 1, total);
    Status sent =
        Client.PushFile(ctx, metadataFor(change, settings), absFolder + "/" + change.Path);
    if (!sent) return Fail(Error::Wrap(fmt::format("pushing {}", change.Path), sent.error()));
  }
  return {};
}

}  // namespace kiv::sync
