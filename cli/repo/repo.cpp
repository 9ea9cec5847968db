#include "repo/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/fs.h"
#include "base/json.h"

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

Result<IndexEntry> decodeEntry(const std::string& path, const Json& v) {
  IndexEntry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail("entry " + path + ": not a JSON object");
  for (auto [key, field] : {std::pair{"sha256", &e.SHA256}, std::pair{"fileId", &e.FileID}}) {
    if (auto s = readString(v, key, *field); !s)
      return Fail("entry " + path + ": " + s.error().Message());
  }
  return e;
}

// The parser keeps the last of duplicate members, which is the replacement rule we want.
Result<Index> decodeIndex(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  Index index;
  if (j->is_null()) return index;
  if (!j->is_object()) return Fail("not a JSON object");
  for (const auto& [path, v] : j->items()) {
    auto e = decodeEntry(path, v);
    if (!e) return Fail(e.error());
    index[path] = std::move(*e);
  }
  return index;
}

std::string encodeIndex(const Index& index) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [path, e] : index) {
    OrderedJson entry = OrderedJson::object();
    entry["sha256"] = e.SHA256;
    entry["fileId"] = e.FileID;
    j[path] = std::move(entry);
  }
  return DumpJSON(j, 2);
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
  if (auto s = writeFile(tmp, encodeIndex(index)); !s) {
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
