#include "repo/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <tuple>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace kiv::repo {

namespace {

constexpr char kConfigFile[] = "config";
constexpr char kIndexFile[] = "index";
constexpr char kIndexTempFile[] = "index.tmp";

std::string inDotKiv(const Repo& r, const char* name) { return r.DotKiv + "/" + name; }

Repo handleFor(const std::string& folder) {
  return Repo{folder, (std::filesystem::path(folder) / ".kiv").lexically_normal().string()};
}

// Creates (0600) or truncates `path` and writes all of `bytes`; an existing file keeps its mode.
Status writeFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  Status written = WriteAll(fd, bytes, path);
  if (close(fd) != 0 && written) return Fail(Error::FromErrno("close " + path, errno));
  return written;
}

// A missing or null member leaves `out` as it is; any other non-string is a type error.
Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string(key) + ": not a string");
  out = it->get<std::string>();
  return {};
}

Status readVersion(const Json& obj, int& out) {
  auto it = obj.find("version");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail("version: not an integer");
  if (it->is_number_unsigned() ? it->get<unsigned long long>() > INT_MAX
                               : it->get<long long>() < INT_MIN || it->get<long long>() > INT_MAX) {
    return Fail("version: out of range");
  }
  out = it->get<int>();
  return {};
}

Result<Config> decodeConfig(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  Config cfg;
  if (j->is_null()) return cfg;
  if (!j->is_object()) return Fail("not a JSON object");
  if (auto s = readVersion(*j, cfg.Version); !s) return Fail(s.error());
  for (auto [key, field] : {std::pair{"serverUrl", &cfg.ServerURL},
                            std::pair{"repoId", &cfg.RepoID}, std::pair{"slug", &cfg.Slug}}) {
    if (auto s = readString(*j, key, *field); !s) return Fail(s.error());
  }
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  OrderedJson j = OrderedJson::object();
  j["version"] = 1;
  j["serverUrl"] = cfg.ServerURL;
  if (!cfg.RepoID.empty()) j["repoId"] = cfg.RepoID;
  if (!cfg.Slug.empty()) j["slug"] = cfg.Slug;
  return DumpJSON(j, 2);
}

// A missing or null member leaves `out` as it is; of duplicate members the last counts.
Status readEntry(const std::string_view path, const JsonNode& v, IndexEntry& e) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS)
    return Fail("entry " + std::string(path) + ": not a JSON object");
  std::optional<JsonNode> sha, fileID;
  for (auto field : obj) {
    if (field.key == "sha256")
      sha = field.value;
    else if (field.key == "fileId")
      fileID = field.value;
  }
  for (auto [key, node, out] :
       {std::tuple{"sha256", &sha, &e.SHA256}, std::tuple{"fileId", &fileID, &e.FileID}}) {
    if (!*node || (*node)->is_null()) continue;
    std::string_view text;
    if ((*node)->get(text) != simdjson::SUCCESS)
      return Fail("entry " + std::string(path) + ": " + key + ": not a string");
    out->assign(text);
  }
  return {};
}

// The members of one object of the index's text into `index`.
bool readEntries(simdjson::ondemand::object& top, Index& index) {
  for (auto field : top) {
    std::string_view path;
    simdjson::ondemand::value value;
    simdjson::ondemand::object entry;
    if (!ReadMember(field, path, value) || value.get_object().get(entry) != simdjson::SUCCESS) {
      return false;
    }
    IndexEntry e;
    for (auto member : entry) {
      std::string_view key;
      simdjson::ondemand::value v;
      if (!ReadMember(member, key, v)) return false;
      std::string* out = key == "sha256" ? &e.SHA256 : key == "fileId" ? &e.FileID : nullptr;
      std::string_view text;
      if (out == nullptr ? !SkipJSONValue(v, 3) : v.get_string().get(text) != simdjson::SUCCESS) {
        return false;
      }
      if (out != nullptr) out->assign(text);  // of duplicate members the last counts
    }
    // The index is written in path order, so the hint is right for every entry.
    index.insert_or_assign(index.end(), std::string(path), std::move(e));
  }
  return true;
}

// The common case without a DOM, whose tape would cost about ten times the text: an index
// that is plainly right is read on demand, a piece at a time so that simdjson's own index covers
// one piece, not the whole text. Anything else (null entries, other types, bad syntax) is left
// to decodeIndex's full reading, for its exact result or message.
std::optional<Index> decodeIndexOnDemand(const std::string& text) {
  size_t at = 0;
  if (!TakeTokens(text, at, {"{"})) return std::nullopt;
  OnDemandDocument doc;
  Index index;
  auto end = ForEachPiece(text, at - 1, kPieceBytes, [&](std::string_view piece) {
    simdjson::ondemand::object top;
    return doc.OpenObject(piece, top) && readEntries(top, index) && doc.AtEnd();
  });
  if (!end || !OnlySpaceAfter(text, *end)) return std::nullopt;
  return index;
}

// Of duplicate paths the last counts, and of several broken entries the first in path order is
// reported.
Result<Index> decodeIndex(const std::string& text) {
  if (auto fast = decodeIndexOnDemand(text)) return std::move(*fast);
  FastJSONParser parser;
  auto j = parser.Parse(text);
  if (!j) return Fail(j.error());
  Index index;
  if (j->is_null()) return index;
  simdjson::dom::object obj;
  if (j->get(obj) != simdjson::SUCCESS) return Fail("not a JSON object");
  std::map<std::string, Error> broken;  // normally empty
  for (auto field : obj) {
    IndexEntry e;
    if (auto s = readEntry(field.key, field.value, e); !s) {
      index.erase(std::string(field.key));
      broken.insert_or_assign(std::string(field.key), s.error());
      continue;
    }
    if (!broken.empty()) broken.erase(std::string(field.key));
    // The index is written in path order, so the hint is right for every entry.
    index.insert_or_assign(index.end(), std::string(field.key), std::move(e));
  }
  if (!broken.empty()) return Fail(broken.begin()->second);
  return index;
}

// The text nlohmann writes for the same entries with indent 2, without building its DOM.
// Written a piece at a time: the whole text of a big folder's index would come on top of the
// index itself at the end of a run.
Status writeIndexFile(const std::string& path, const Index& index) {
  if (index.empty()) return writeFile(path, "{}");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  PieceWriter w(fd, path);
  std::string& out = w.Text();
  out = "{";
  bool first = true;
  for (const auto& [entryPath, e] : index) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    AppendJSONString(out, entryPath);
    out += ": {\n    \"sha256\": ";
    AppendJSONString(out, e.SHA256);
    out += ",\n    \"fileId\": ";
    AppendJSONString(out, e.FileID);
    out += "\n  }";
    w.Next();
  }
  out += "\n}";
  Status written = w.Finish();
  if (close(fd) != 0 && written) return Fail(Error::FromErrno("close " + path, errno));
  return written;
}

}  // namespace

Result<Repo> Init(const std::string& folder, const std::string& serverURL,
                  const std::string& repoID, const std::string& slug) {
  Repo r = handleFor(folder);
  if (auto s = MkdirAll(r.DotKiv, 0700); !s)
    return Fail(Error::Wrap("creating .kiv directory", s.error()));
  Config cfg{.Version = 1, .ServerURL = serverURL, .RepoID = repoID, .Slug = slug};
  if (auto s = SaveConfig(r, cfg); !s) return Fail(s.error());
  if (auto s = SaveIndex(r, Index{}); !s) return Fail(s.error());
  return r;
}

Result<Repo> Open(const std::string& folder) {
  Repo r = handleFor(folder);
  struct stat st;
  if (stat(r.DotKiv.c_str(), &st) != 0) {
    return Fail(Error::Wrap("not a kiv repository (missing .kiv/)",
                            Error::FromErrno("stat " + r.DotKiv, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("not a kiv repository (.kiv is not a directory)");
  return r;
}

bool IsRepo(const std::string& folder) { return Open(folder).has_value(); }

Result<Config> LoadConfig(const Repo& r) {
  auto text = ReadFile(inDotKiv(r, kConfigFile));
  if (!text) return Fail(Error::Wrap("reading config", text.error()));
  auto cfg = decodeConfig(*text);
  if (!cfg) return Fail(Error::Wrap("parsing config", cfg.error()));
  return cfg;
}

Status SaveConfig(const Repo& r, const Config& cfg) {
  if (auto s = writeFile(inDotKiv(r, kConfigFile), encodeConfig(cfg)); !s) {
    return Fail(Error::Wrap("writing config", s.error()));
  }
  return {};
}

Result<Index> LoadIndex(const Repo& r) {
  auto text = ReadFile(inDotKiv(r, kIndexFile));
  if (!text) {
    if (text.error().IsNotExist()) return Index{};
    return Fail(Error::Wrap("reading index", text.error()));
  }
  auto index = decodeIndex(*text);
  if (!index) return Fail(Error::Wrap("parsing index", index.error()));
  return index;
}

Status SaveIndex(const Repo& r, const Index& index) {
  const std::string tmp = inDotKiv(r, kIndexTempFile);
  const std::string target = inDotKiv(r, kIndexFile);
  if (auto s = writeIndexFile(tmp, index); !s) {
    return Fail(Error::Wrap("writing temp index", s.error()));
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(
        Error::Wrap("renaming index", Error::FromErrno("rename " + tmp + " " + target, err)));
  }
  return {};
}

}  // namespace kiv::repo
