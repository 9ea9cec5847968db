/*
 * Decides from relative paths alone how files are treated in syncing. The hidden, reserved,
 * displayable and visibility checks all turn "\" into "/" and look at component prefixes or the
 * last extension. For conflicts, it builds "_" names in the same directory and takes the first one
 * that is neither reserved nor present on disk. MoveAside checks the path with IsSafeLocalTarget
 * and renames the file to that name.
 */
#include "sync/naming.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/enum_text.h"
#include "base/fs.h"
#include "sync/safepath.h"

namespace kiv::sync {

namespace {

// Compared against the lowercased extension with its dot, so every entry must be lowercase.
constexpr std::array<std::string_view, 12> kDisplayableExtensions = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg",
    ".mp4", ".webm", ".mov", ".md",  ".txt",  ".pdf"};

constexpr EnumTexts<Visibility, 3> kVisibilityTexts = {{
    {Visibility::Public, "public"},
    {Visibility::Private, "private"},
    {Visibility::Unlisted, "unlisted"},
}};

// Calls `fn` for every component of the normalized path until it returns true.
template <class Fn>
bool anyComponent(std::string_view relPath, Fn fn) {
  // Empty components, as in "a//b", are passed to fn too; none of the predicates here matches an
  // empty one.
  std::string path = NormalizePath(relPath);
  std::string_view rest = path;
  for (;;) {
    size_t slash = rest.find('/');
    if (fn(rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Only ASCII letters change, so the UTF-8 bytes of other letters are left as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "dir/name", or just "name" for the folder's top level.
std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return fmt::format("{}/{}", dir, name);
}

// "a/b/c" gives "a/b"; a name without "/" gives an empty view, which joinRel treats as the top
// level.
std::string_view parentOf(std::string_view relPath) {
  size_t slash = relPath.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relPath.substr(0, slash);
}

}  // namespace

std::string_view ToString(Visibility v) { return TextOf(kVisibilityTexts, v); }
std::optional<Visibility> VisibilityFromString(std::string_view text) {
  return ValueOf(kVisibilityTexts, text);
}

std::string NormalizePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool IsDotfile(std::string_view relPath) {
  return anyComponent(relPath, [](std::string_view c) { return c.starts_with('.'); });
}

bool HasReservedPrefix(std::string_view relPath) {
  return anyComponent(relPath, [](std::string_view c) { return c.starts_with('+'); });
}

bool IsDisplayableFile(std::string_view relPath) {
  std::string path = NormalizePath(relPath);
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The extension keeps its dot: "movie.MoV" gives ".mov", and "trailing." gives ".", which is not
  // listed.
  std::string ext = asciiLower(name.substr(dot));
  return std::find(kDisplayableExtensions.begin(), kDisplayableExtensions.end(), ext) !=
         kDisplayableExtensions.end();
}

Visibility FileVisibility(std::string_view relPath) {
  bool tilde = false;
  // A "~" only sets the flag and never ends the walk, so a later "_" component still makes the
  // path private, as in "~x/_b.png".
  bool isPrivate = anyComponent(relPath, [&tilde](std::string_view c) {
    if (c.starts_with('~')) tilde = true;
    return c.starts_with('_');
  });
  if (isPrivate) return Visibility::Private;
  if (tilde || !IsDisplayableFile(relPath)) return Visibility::Unlisted;
  return Visibility::Public;
}

Result<std::string> ConflictRenamePath(const std::string& absFolder, std::string_view relPath,
                                       int maxCandidates, const std::set<std::string>& reserved) {
  std::string path = NormalizePath(relPath);
  std::string_view dir = parentOf(path);
  // stem is the whole name when there is no dot, and ext then stays empty; for "archive.tar.gz"
  // stem is "archive.tar" and ext ".gz", so the second candidate is "_archive.tar (2).gz".
  std::string_view name = std::string_view(path).substr(dir.empty() ? 0 : dir.size() + 1);
  size_t dot = name.rfind('.');
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);

  for (int n = 1; n <= maxCandidates; ++n) {
    std::string candidate = n == 1 ? joinRel(dir, fmt::format("_{}{}", stem, ext))
                                   : joinRel(dir, fmt::format("_{} ({}){}", stem, n, ext));
    if (reserved.contains(candidate)) continue;
    std::string abs = absFolder + "/" + candidate;
    struct stat st;
    // Anything lstat can see, a dangling symbolic link included, counts as taken.
    if (lstat(abs.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    // Any other answer would repeat for every candidate; give up rather than loop on.
    return Fail(Error::FromErrno("lstat " + abs, errno));
  }
  return Fail(fmt::format("no free name for {}", path));
}

Result<std::string> MoveAside(const std::string& absFolder, const std::string& relPath,
                              const std::set<std::string>& reserved) {
  auto renameFailed = [&relPath](const Error& cause) {
    return Fail(
        Error::WithCause(fmt::format("Could not rename {}: {}", relPath, cause.Message()), cause));
  };
  // The safety check comes before any lstat, mkdir or rename, so nothing is created or moved
  // through a link or outside the folder.
  if (!IsSafeLocalTarget(absFolder, relPath)) return renameFailed(Error("unsafe path"));
  auto newPath = ConflictRenamePath(absFolder, relPath, kMaxConflictCandidates, reserved);
  if (!newPath) return renameFailed(newPath.error());

  std::string oldAbs = absFolder + "/" + relPath;
  std::string newAbs = absFolder + "/" + *newPath;
  if (auto made = MkdirAll(std::string(parentOf(newAbs)), 0755); !made) {
    return Fail(Error::WithCause(
        fmt::format("Could not create directory for {}: {}", *newPath, made.error().Message()),
        made.error()));
  }
  if (std::rename(oldAbs.c_str(), newAbs.c_str()) != 0) {
    // WithCause keeps the cause, so IsNotExist still holds on the returned error when the source
    // file is missing.
    return renameFailed(Error::FromErrno(fmt::format("rename {} {}", oldAbs, newAbs), errno));
  }
  return *newPath;
}

}  // namespace kiv::sync
