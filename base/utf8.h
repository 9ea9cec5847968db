// UTF-8 decoding shared by both sides of the wire: the client's glob matcher and folder walk,
// and the server's checks of the paths and addresses clients send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

struct UTF8Char {
  char32_t CodePoint = 0;  // U+FFFD for an invalid byte
  size_t Length = 0;       // bytes consumed: 1 for an invalid byte, 0 only at the end
  bool Valid = false;
};

// Decodes the character starting at `pos`. Overlong forms, surrogates, values above U+10FFFF
// and truncated sequences are invalid; an invalid sequence consumes a single byte.
UTF8Char DecodeUTF8(std::string_view s, size_t pos);

bool IsValidUTF8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD, for showing a raw name to the user.
std::string ToValidUTF8(std::string_view s);

}  // namespace kiv
