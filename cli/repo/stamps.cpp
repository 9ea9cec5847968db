#include "repo/stamps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <iterator>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace kiv::repo {
namespace {

constexpr int kStampsVersion = 1;

std::string stampsPath(const std::string& folder) { return folder + "/.kiv/stamps"; }

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Integers as nlohmann hands them to get<int64_t>/get<uint64_t>: either signedness, cast.
template <class T>
bool readInteger(const JsonNode& v, T& out) {
  int64_t i;
  uint64_t u;
  if (v.get(i) == simdjson::SUCCESS) {
    out = static_cast<T>(i);
  } else if (v.get(u) == simdjson::SUCCESS) {
    out = static_cast<T>(u);
  } else {
    return false;
  }
  return true;
}

std::optional<sync::FileStamp> readStamp(const JsonNode& v) {
  simdjson::dom::array a;
  if (v.get(a) != simdjson::SUCCESS || a.size() != 6) return std::nullopt;
  sync::FileStamp s;
  std::string_view sha;
  if (!readInteger(a.at(0).value_unsafe(), s.Size) ||
      !readInteger(a.at(1).value_unsafe(), s.MtimeNs) ||
      !readInteger(a.at(2).value_unsafe(), s.CtimeNs) ||
      !readInteger(a.at(3).value_unsafe(), s.Inode) ||
      !readInteger(a.at(4).value_unsafe(), s.Device) ||
      a.at(5).value_unsafe().get(sha) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  s.SHA256.assign(sha);
  return s;
}

}  // namespace

sync::FileStamps LoadStamps(const std::string& folder) {
  sync::FileStamps stamps;
  auto text = ReadFile(stampsPath(folder));
  if (!text) return stamps;
  FastJSONParser parser;
  auto doc = parser.Parse(*text);
  simdjson::dom::object top;
  if (!doc || doc->get(top) != simdjson::SUCCESS) return stamps;
  std::optional<JsonNode> version, files;
  for (auto field : top) {
    if (field.key == "version")
      version = field.value;
    else if (field.key == "files")
      files = field.value;
  }
  int64_t v = 0;
  if (!version || version->get(v) != simdjson::SUCCESS || v != kStampsVersion) return stamps;
  simdjson::dom::object entries;
  if (!files || files->get(entries) != simdjson::SUCCESS) return stamps;
  for (auto field : entries) {
    auto s = readStamp(field.value);
    if (!s) return {};
    // Saved in path order, so the hint is right for every entry.
    stamps.insert_or_assign(stamps.end(), std::string(field.key), std::move(*s));
  }
  return stamps;
}

void SaveStamps(const std::string& folder, const sync::FileStamps& stamps, int64_t scanStartNs) {
  const std::string dir = folder + "/.kiv";
  if (access(dir.c_str(), W_OK) != 0) return;
  // The text nlohmann writes for {"version": 1, "files": {path: [size, mtime, ctime, inode,
  // device, sha256]}} (its members sorted), built directly.
  std::string text = "{\"files\":{";
  const int64_t settled = scanStartNs - kStampSettleNs;
  bool first = true;
  for (const auto& [path, s] : stamps) {
    if (s.SHA256.empty() || s.MtimeNs >= settled || s.CtimeNs >= settled) continue;
    if (!first) text += ',';
    first = false;
    AppendJSONString(text, path);
    fmt::format_to(std::back_inserter(text), ":[{},{},{},{},{},", s.Size, s.MtimeNs, s.CtimeNs,
                   s.Inode, s.Device);
    AppendJSONString(text, s.SHA256);
    text += ']';
  }
  fmt::format_to(std::back_inserter(text), "}},\"version\":{}}}", kStampsVersion);
  // A private temporary name: the tray's status runs and a user's sync may save at once.
  const std::string tmp = dir + "/stamps." + RandomSuffix(8) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = static_cast<bool>(WriteAll(fd, text, tmp));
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
