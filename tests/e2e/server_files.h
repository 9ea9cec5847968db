// Puts files on the server directly through the API client, to set up what "the other
// side" changed without going through the command under test.
#pragma once

#include <string>

#include "api/client.h"
#include "base/json.h"
#include "fixture.h"
#include "sync/manifest.h"

namespace kiv::e2e {

inline std::string RepoIDOf(const std::string& folder) {
  auto cfg = ParseJSON(ReadFileOrEmpty(folder + "/.kiv/config"));
  return cfg ? cfg->value("repoId", "") : "";
}

// Uploads `content` as `path` to the repo with id `repoID`, using a scratch copy.
inline void PushContent(const std::string& baseURL, const std::string& token,
                        const std::string& repoID, const std::string& scratchDir,
                        const std::string& path, const std::string& content) {
  WriteFile(scratchDir + "/" + path, content);
  auto manifest = sync::BuildManifest(scratchDir);
  ASSERT_TRUE(manifest.has_value());
  for (const auto& e : *manifest) {
    if (e.Path != path) continue;
    api::Client c = api::NewClient(baseURL, token);
    c.WithRepo(repoID);
    Context ctx;
    api::PushMetadata meta{.Path = e.Path,
                           .SHA256 = e.SHA256,
                           .Size = e.Size,
                           .LastModified = e.LastModified,
                           .Visibility = std::string(sync::ToString(e.Visibility))};
    auto s = c.PushFile(ctx, meta, scratchDir + "/" + path, {});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    return;
  }
  FAIL() << "scratch file not in manifest: " << path;
}

}  // namespace kiv::e2e
