/*
 * Locates the per-user configuration directory from the environment and loads, saves and clears
 * its config.json. Saving encodes the three known fields in a fixed key order, leaves out empty
 * ones, and goes through writeFileAtomic. writeFileAtomic creates a fresh temporary file next to
 * the target, writes and closes it, sets its final mode and renames it over the target, with a
 * guard that unlinks the temporary name on every exit. Loading reads only those three string
 * members, so unknown keys are dropped on the next save. The forms without arguments resolve
 * ConfigDir() first and fail with its error.
 */
#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"

namespace kiv::config {

namespace {

constexpr char kConfigFile[] = "config.json";
// How many random names createTemp tries, each of which already existed, before it gives up.
constexpr int kTempAttempts = 100;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string parentDir(const std::string& path) {
  // Trailing slashes are skipped first, so "a/b/" gives "a". A name without a slash gives "", and
  // a file at the root gives "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens a fresh ".tmp-*" file next to `path`; O_EXCL guarantees that no existing file is reused.
Result<std::pair<int, std::string>> createTemp(const std::string& path, mode_t perm) {
  std::string dir = parentDir(path);
  // The prefix puts the temporary file in the target's directory, so the final rename stays within
  // one file system.
  std::string prefix = dir.empty() ? ".tmp-" : (dir == "/" ? "/.tmp-" : dir + "/.tmp-");
  for (int attempt = 0;; ++attempt) {
    std::string tmp = prefix + RandomSuffix(12);
    // Never looser than the final permissions, even for the short time before the chmod.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0600);
    if (fd >= 0) return std::pair{fd, tmp};
    // Only a name clash (EEXIST) is retried. Any other open error fails at once, and after
    // kTempAttempts clashes the last clash is reported.
    if (errno != EEXIST || attempt + 1 == kTempAttempts) {
      return Fail(Error::FromErrno("open " + tmp, errno));
    }
  }
}

Status readStringMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null member leaves the field as it was, which is empty in a fresh CLIConfig.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("config.json: ") + key + " is not a string");
  out = it->get<std::string>();
  return {};
}

Result<CLIConfig> decodeCLIConfig(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  CLIConfig cfg;
  // A file holding only `null` loads as the empty record.
  if (j->is_null()) return cfg;
  if (!j->is_object()) return Fail("config.json: not a JSON object");
  // Each pair points at the field its key fills, so one loop checks all three members; the first
  // non-string member fails the load.
  for (auto [key, field] :
       {std::pair{"server_url", &cfg.ServerURL}, std::pair{"folder_path", &cfg.FolderPath},
        std::pair{"email", &cfg.Email}}) {
    if (auto s = readStringMember(*j, key, *field); !s) return Fail(s.error());
  }
  return cfg;
}

std::string encodeCLIConfig(const CLIConfig& cfg) {
  // OrderedJson keeps insertion order, so keys come out as server_url, folder_path, email. An
  // all-empty record is written as "{}".
  OrderedJson j = OrderedJson::object();
  if (!cfg.ServerURL.empty()) j["server_url"] = cfg.ServerURL;
  if (!cfg.FolderPath.empty()) j["folder_path"] = cfg.FolderPath;
  if (!cfg.Email.empty()) j["email"] = cfg.Email;
  return DumpJSON(j, 2);
}

}  // namespace

Result<std::string> ConfigDir() {
  // An empty XDG_CONFIG_HOME is treated like an unset one.
  std::string base = envOrEmpty("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = envOrEmpty("HOME");
    if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = home + "/.config";
  }
  return base + "/kiv";
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  auto created = createTemp(path, perm);
  if (!created) return Fail(created.error());
  auto [fd, tmp] = *created;
  // Removed on every way out; after a successful rename there is nothing left to remove.
  struct TempGuard {
    // The guard holds a reference to tmp, which lives until the function returns. After a
    // successful rename the name is already gone, and the unlink result is ignored.
    const std::string& name;
    ~TempGuard() { unlink(name.c_str()); }
  } guard{tmp};
  // The close below is skipped on this path, so the descriptor is closed here; the guard still
  // removes the file.
  if (auto s = WriteAll(fd, bytes, tmp); !s) {
    close(fd);
    return s;
  }
  if (close(fd) != 0) return Fail(Error::FromErrno("close " + tmp, errno));
  // open's mode is narrowed by the umask and by `perm & 0600`, while chmod is not, so this step
  // sets the file to exactly `perm`.
  if (chmod(tmp.c_str(), perm) != 0) return Fail(Error::FromErrno("chmod " + tmp, errno));
  // rename replaces the target in one step. If it fails, for example because a non-empty directory
  // stands in the target's place, the old target stays as it was.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + tmp + " " + path, errno));
  }
  return {};
}

Status removeIfExists(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove " + path, errno));
  }
  return {};
}

Result<CLIConfig> LoadCLIConfig(const std::string& dir) {
  auto text = ReadFile(dir + "/" + kConfigFile);
  if (!text) {
    // Only a missing file counts as an empty record; a path that exists but cannot be read is
    // still an error.
    if (text.error().IsNotExist()) return CLIConfig{};
    return Fail(text.error());
  }
  return decodeCLIConfig(*text);
}

Status SaveCLIConfig(const std::string& dir, const CLIConfig& cfg) {
  // MkdirAll gives missing directories, parents included, mode 0700 and leaves an existing
  // directory's mode alone, as the tests check.
  if (auto s = MkdirAll(dir, 0700); !s) return Fail(s.error());
  return writeFileAtomic(dir + "/" + kConfigFile, encodeCLIConfig(cfg), 0600);
}

Status ClearCLIConfig(const std::string& dir) { return removeIfExists(dir + "/" + kConfigFile); }

Result<CLIConfig> LoadCLIConfig() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return LoadCLIConfig(*dir);
}

Status SaveCLIConfig(const CLIConfig& cfg) {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return SaveCLIConfig(*dir, cfg);
}

Status ClearCLIConfig() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return ClearCLIConfig(*dir);
}

}  // namespace kiv::config
