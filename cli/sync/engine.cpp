#include "sync/engine.h"

#include <fmt/format.h>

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
      Report.UnsafePathSkipped(file.Path);
      continue;
    }
    Report.PullStarted(file.Path, i + 1, total);
    Status got = DownloadVerified(Client, ctx, absFolder,
                                  {file.Path, file.FileID, file.SHA256, file.Size, file.Expect});
    if (got) {
      out.Pulled.push_back(file.Path);
      continue;
    }
    if (std::optional<std::string> why = skipReason(got.error())) {
      Report.FileSkipped(file.Path, *why);
      out.Skipped.push_back(file.Path);
      continue;
    }
    out.Status = Fail(Error::Wrap(fmt::format("pulling {}", file.Path), got.error()));
    return out;
  }
  return out;
}

Status Engine::RunPush(const Context& ctx, const std::string& absFolder,
                       const std::vector<PushChange>& changes, const config::KivConfig* settings) {
  const auto total = static_cast<int64_t>(changes.size());
  for (int64_t i = 0; i < total; ++i) {
    const PushChange& change = changes[i];
    if (ctx.Cancelled()) {
      Report.PushInterrupted(i, total);
      return Fail(Context::CancelledErr());
    }
    Report.PushStarted(change.Path, i + 1, total);
    Status sent =
        Client.PushFile(ctx, metadataFor(change, settings), absFolder + "/" + change.Path);
    if (!sent) return Fail(Error::Wrap(fmt::format("pushing {}", change.Path), sent.error()));
  }
  return {};
}

}  // namespace kiv::sync
