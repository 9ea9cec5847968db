#include "repo/stamps.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "base/fs.h"
#include "base/json.h"

namespace kiv::repo {
namespace {

constexpr int kStampsVersion = 1;

std::string stampsPath(const std::string& folder) { return folder + "/.kiv/stamps"; }

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

sync::FileStamps LoadStamps(const std::string& folder) {
  sync::FileStamps stamps;
  auto text = ReadFile(stampsPath(folder));
  if (!text) return stamps;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object() || doc->value("version", 0) != kStampsVersion) return stamps;
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_object()) return stamps;
  for (const auto& [path, v] : files->items()) {
    if (!v.is_array() || v.size() != 6 || !v[5].is_string()) return {};
    for (int i = 0; i < 5; ++i) {
      if (!v[i].is_number_integer()) return {};
    }
    stamps[path] =
        sync::FileStamp{v[0].get<int64_t>(),  v[1].get<int64_t>(),  v[2].get<int64_t>(),
                        v[3].get<uint64_t>(), v[4].get<uint64_t>(), v[5].get<std::string>()};
  }
  return stamps;
}

void SaveStamps(const std::string& folder, const sync::FileStamps& stamps, int64_t scanStartNs) {
  const std::string dir = folder + "/.kiv";
  if (access(dir.c_str(), W_OK) != 0) return;
  Json files = Json::object();
  const int64_t settled = scanStartNs - kStampSettleNs;
  for (const auto& [path, s] : stamps) {
    if (s.SHA256.empty() || s.MtimeNs >= settled || s.CtimeNs >= settled) continue;
    files[path] = Json::array({s.Size, s.MtimeNs, s.CtimeNs, s.Inode, s.Device, s.SHA256});
  }
  Json doc = {{"version", kStampsVersion}, {"files", std::move(files)}};
  // A private temporary name: the tray's status runs and a user's sync may save at once.
  const std::string tmp = dir + "/stamps." + RandomSuffix(8) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = static_cast<bool>(
      WriteAll(fd, doc.dump(-1, ' ', false, Json::error_handler_t::replace), tmp));
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), stampsPath(folder).c_str()) != 0) unlink(tmp.c_str());
}

Result<std::vector<sync::ManifestEntry>> ScanWithStamps(const std::string& folder,
                                                        const sync::IgnoreMatcher* matcher,
                                                        const sync::WarnFunc& warn,
                                                        sync::FileStamps* record) {
  const int64_t start = nowNs();
  const sync::FileStamps known = LoadStamps(folder);
  sync::FileStamps seen;
  auto manifest = sync::BuildManifest(folder, matcher, warn, {.Reuse = &known, .Record = &seen});
  if (!manifest) return manifest;
  if (seen != known) SaveStamps(folder, seen, start);
  if (record != nullptr) *record = std::move(seen);
  return manifest;
}

}  // namespace kiv::repo
