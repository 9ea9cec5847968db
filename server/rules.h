// The naming rules the server enforces on what clients send: file paths, repo slugs, user
// names, e-mail addresses and visibilities. All pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::server {

// Largest file a client may push (100 MiB; exactly that size is still accepted).
inline constexpr int64_t kMaxFileSize = 104857600;

// Checks a repo-relative file path. The error says what is wrong with it.
Status ValidatePath(std::string_view path);

// 1 to 64 characters of lowercase letters, digits and "-", not starting or ending with "-".
bool IsValidSlug(std::string_view slug);
// A slug from a display name: ASCII letters lowered, digits kept, every other run of
// characters one "-", trimmed; "repo" when nothing is left.
std::string DeriveSlug(std::string_view displayName);
// The n-th candidate for `base`: n = 1 gives `base`, later ones "base-n", cut to stay valid.
std::string SlugCandidate(std::string_view base, int n);

// 3 to 16 characters: lowercase letters, digits, "-" and "_"; no leading or trailing "-" or
// "_", and never two of them in a row.
bool IsValidUsername(std::string_view name);

// A plausible address: one "@" with text on both sides, no spaces or control characters.
bool IsValidEmail(std::string_view email);
std::string NormalizeEmail(std::string_view email);

enum class Visibility { kPublic, kPrivate, kUnlisted };
// "public", "private", "unlisted".
std::string_view ToString(Visibility v);
// The value for one of those exact texts; nothing for any other text.
std::optional<Visibility> VisibilityFromString(std::string_view text);
// What the publishing pages apply: the stored value, made stricter by the path (a component
// starting with "_" is private, one starting with "~" unlisted).
Visibility EffectiveVisibility(std::string_view path, Visibility stored);

bool IsSHA256Hex(std::string_view s);
// `s` percent-encoded for a URL: letters, digits, "-._~" and the characters of `keep` stay as
// they are.
std::string PercentEncode(std::string_view s, std::string_view keep = "");

}  // namespace kiv::server
