#include "repo/stamps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>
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
bool readInteger(simdjson::ondemand::value v, T& out) {
  simdjson::ondemand::number n;
  if (v.get_number().get(n) != simdjson::SUCCESS) return false;
  if (n.is_int64()) {
    out = static_cast<T>(n.get_int64());
  } else if (n.is_uint64()) {
    out = static_cast<T>(n.get_uint64());
  } else {
    return false;
  }
  return true;
}

// [size, mtime, ctime, inode, device, sha256]
std::optional<sync::FileStamp> readStamp(simdjson::ondemand::value v) {
  simdjson::ondemand::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
  sync::FileStamp s;
  size_t n = 0;
  for (auto element : a) {
    simdjson::ondemand::value e;
    if (element.get(e) != simdjson::SUCCESS) return std::nullopt;
    bool ok = false;
    switch (n++) {
      case 0:
        ok = readInteger(e, s.Size);
        break;
      case 1:
        ok = readInteger(e, s.MtimeNs);
        break;
      case 2:
        ok = readInteger(e, s.CtimeNs);
        break;
      case 3:
        ok = readInteger(e, s.Inode);
        break;
      case 4:
        ok = readInteger(e, s.Device);
        break;
      case 5: {
        std::string_view sha;
        ok = e.get_string().get(sha) == simdjson::SUCCESS;
        s.SHA256.assign(sha);
        break;
      }
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  if (n != 6) return std::nullopt;
  return s;
}

// The members of one object of "files" into `stamps`.
bool readEntries(simdjson::ondemand::object& entries, sync::FileStamps& stamps) {
  for (auto field : entries) {
    std::string_view path;
    simdjson::ondemand::value value;
    if (!ReadMember(field, path, value)) return false;
    auto s = readStamp(value);
    if (!s) return false;
    // Saved in path order, so the hint is right for every entry.
    stamps.insert_or_assign(stamps.end(), std::string(path), std::move(*s));
  }
  return true;
}

// The "files" member. Read on demand: a DOM of the file would cost about ten times its size.
std::optional<sync::FileStamps> readEntries(simdjson::ondemand::value v) {
  simdjson::ondemand::object entries;
  if (v.get_object().get(entries) != simdjson::SUCCESS) return std::nullopt;
  sync::FileStamps stamps;
  if (!readEntries(entries, stamps)) return std::nullopt;
  return stamps;
}

// The file as SaveStamps writes it, read a piece at a time so that simdjson's index covers one
// piece, not the whole text.
std::optional<sync::FileStamps> readPieces(std::string_view text) {
  size_t at = 0;
  if (!TakeTokens(text, at, {"{", "\"files\"", ":", "{"})) return std::nullopt;
  OnDemandDocument doc;
  sync::FileStamps stamps;
  auto end = ForEachPiece(text, at - 1, kPieceBytes, [&](std::string_view piece) {
    simdjson::ondemand::object entries;
    return doc.OpenObject(piece, entries) && readEntries(entries, stamps) && doc.AtEnd();
  });
  const std::string version = fmt::format("{}", kStampsVersion);
  if (!end || !TakeTokens(text, *end, {",", "\"version\"", ":", version, "}"}) ||
      !OnlySpaceAfter(text, *end)) {
    return std::nullopt;
  }
  return stamps;
}

}  // namespace

// Anything unexpected gives no stamps at all: that only costs a rehash.
sync::FileStamps LoadStamps(const std::string& folder) {
  auto text = ReadFile(stampsPath(folder));
  if (!text) return {};
  if (auto stamps = readPieces(*text)) return std::move(*stamps);
  OnDemandDocument doc;
  simdjson::ondemand::object top;
  if (!doc.OpenObject(*text, top)) return {};
  text->clear();  // the reader keeps a copy of its own
  text->shrink_to_fit();
  std::optional<int64_t> version;
  std::optional<sync::FileStamps> files;
  for (auto field : top) {
    std::string_view key;
    simdjson::ondemand::value value;
    if (!ReadMember(field, key, value)) return {};
    if (key == "version") {
      int64_t v = 0;
      if (value.get_int64().get(v) != simdjson::SUCCESS) return {};
      version = v;
    } else if (key == "files") {
      files = readEntries(value);
      if (!files) return {};
    } else if (!SkipJSONValue(value, 2)) {
      return {};
    }
  }
  if (!doc.AtEnd() || version != kStampsVersion || !files) return {};
  return std::move(*files);
}

int64_t StampSettleNs(const std::string& folder) {
  struct statfs fs {};
  if (statfs(folder.c_str(), &fs) != 0) return kStampSettleNs;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return kFineStampSettleNs;
    default:
      return kStampSettleNs;
  }
}

void SaveStamps(const std::string& folder, const sync::FileStamps& stamps, int64_t scanStartNs) {
  const std::string dir = folder + "/.kiv";
  if (access(dir.c_str(), W_OK) != 0) return;
  // A private temporary name: the tray's status runs and a user's sync may save at once.
  const std::string tmp = dir + "/stamps." + RandomSuffix(8) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The text nlohmann writes for {"version": 1, "files": {path: [size, mtime, ctime, inode,
  // device, sha256]}} (its members sorted), built directly and written a piece at a time: the
  // whole text of a big folder would come on top of everything the run holds.
  PieceWriter w(fd, tmp);
  std::string& text = w.Text();
  text = "{\"files\":{";
  const int64_t settled = scanStartNs - StampSettleNs(folder);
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
    w.Next();
  }
  fmt::format_to(std::back_inserter(text), "}},\"version\":{}}}", kStampsVersion);
  bool ok = static_cast<bool>(w.Finish());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), stampsPath(folder).c_str()) != 0) unlink(tmp.c_str());
}

Result<std::vector<sync::ManifestEntry>> ScanWithStamps(const std::string& folder,
                                                        const sync::IgnoreMatcher* matcher,
                                                        const sync::WarnFunc& warn,
                                                        sync::FileStamps* record) {
  const int64_t start = nowNs();
  sync::FileStamps known = LoadStamps(folder);
  const size_t stored = known.size();
  sync::FileStamps seen;
  auto manifest = sync::BuildManifest(folder, matcher, warn, {.Reuse = &known, .Record = &seen});
  if (!manifest) return manifest;
  // Every stamp taken over moved from known to seen: the stored ones are still right when all
  // of them moved and no other came.
  const bool changed = !known.empty() || seen.size() != stored;
  sync::FileStamps().swap(known);  // before the new text is built
  if (changed) SaveStamps(folder, seen, start);
  if (record != nullptr) *record = std::move(seen);
  return manifest;
}

}  // namespace kiv::repo
