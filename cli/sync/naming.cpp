#include "sync/naming.h"

#include <algorithm>
#include <array>
#include <string>

namespace kiv::sync {

namespace {

constexpr std::array<std::string_view, 12> kDisplayableExtensions = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg",
    ".mp4", ".webm", ".mov", ".md",  ".txt",  ".pdf"};

// Calls `fn` for every component of the normalized path until it returns true.
template <class Fn>
bool anyComponent(std::string_view relPath, Fn fn) {
  std::string path = NormalizePath(relPath);
  std::string_view rest = path;
  for (;;) {
    size_t slash = rest.find('/');
    if (fn(rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view ToString(Visibility v) {
  switch (v) {
    case Visibility::Public:
      return "public";
    case Visibility::Private:
      return "private";
    case Visibility::Unlisted:
      return "unlisted";
  }
  return "public";
}

std::optional<Visibility> VisibilityFromString(std::string_view text) {
  for (Visibility v : {Visibility::Public, Visibility::Private, Visibility::Unlisted}) {
    if (ToString(v) == text) return v;
  }
  return std::nullopt;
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
  std::string ext = asciiLower(name.substr(dot));
  return std::find(kDisplayableExtensions.begin(), kDisplayableExtensions.end(), ext) !=
         kDisplayableExtensions.end();
}

Visibility FileVisibility(std::string_view relPath) {
  bool tilde = false;
  bool isPrivate = anyComponent(relPath, [&tilde](std::string_view c) {
    if (c.starts_with('~')) tilde = true;
    return c.starts_with('_');
  });
  if (isPrivate) return Visibility::Private;
  if (tilde || !IsDisplayableFile(relPath)) return Visibility::Unlisted;
  return Visibility::Public;
}

}  // namespace kiv::sync
