// Text handling of the sign-in commands, kept apart so it can be tested alone.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cmd {

// The token in pasted input: the first non-empty "token" query value of an http(s) link,
// otherwise the text unchanged.
std::string ParseTokenFromInput(std::string_view text);

// `s` without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace kiv::cmd
