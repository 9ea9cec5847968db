// The big documents (the index, the stamps, the server's file list) run to megabytes at tens of
// thousands of files: they are read with simdjson instead of nlohmann's general-purpose DOM.
#pragma once

#include <simdjson.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

using JsonNode = simdjson::dom::element;

// Accepts exactly the documents ParseJSON accepts and fails with ParseJSON's message. Nodes stay
// valid until the next Parse or the parser's end. Objects keep duplicate members: readers take
// the last one, as ParseJSON does.
class FastJSONParser {
 public:
  Result<JsonNode> Parse(std::string_view text);
  // The same; reads `text` in place when its spare capacity covers simdjson's padding.
  Result<JsonNode> Parse(const std::string& text);

 private:
  Result<JsonNode> parse(std::string_view text, bool padded);

  simdjson::dom::parser parser_;
  std::string canonical_;
};

// A document read on demand: only its structural index is built, where the DOM's tape costs
// about ten times the text. Readers take what is plainly right and leave anything else to a full
// reading for the exact result or message.
class OnDemandDocument {
 public:
  // The text's top-level object or array; false when the text holds a NUL byte or is none.
  bool OpenObject(std::string_view text, simdjson::ondemand::object& top);
  bool OpenArray(std::string_view text, simdjson::ondemand::array& top);
  // True when nothing follows the document but white space (call after reading it).
  bool AtEnd();

 private:
  bool open(std::string_view text);

  simdjson::padded_string text_;
  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document doc_;
};

// Cuts the elements of the container that opens at text[open] ('[' or '{') into runs of about
// `pieceBytes` and hands each run, wrapped in the container's brackets, to `piece` in order: a
// document of its own, whose simdjson index (four bytes per byte of text) covers one run instead
// of the whole text. Only brackets, strings and commas are looked at; each piece's reader checks
// the rest. Returns the position just past the container, or nullopt when it is cut short, holds
// an empty element, or `piece` returned false.
std::optional<size_t> ForEachPiece(std::string_view text, size_t open, size_t pieceBytes,
                                   const std::function<bool(std::string_view)>& piece);
inline constexpr size_t kPieceBytes = size_t{256} << 10;

// Skips JSON white space from `at`, then takes each of `tokens` in turn, white space allowed
// between them; false (with `at` anywhere) when something else follows.
bool TakeTokens(std::string_view text, size_t& at, std::initializer_list<std::string_view> tokens);
// True when only JSON white space follows `at`.
bool OnlySpaceAfter(std::string_view text, size_t at);

// The unescaped key and the value of an object member as iteration yields it; false for a
// malformed one.
template <class Member>
bool ReadMember(Member&& member, std::string_view& key, simdjson::ondemand::value& value) {
  return member.unescaped_key().get(key) == simdjson::SUCCESS &&
         member.value().get(value) == simdjson::SUCCESS;
}

// Reads a value nothing uses all the way through, so that it is checked as strictly as a full
// parse would check it (the on-demand reader otherwise skips it unread). `depth` is its
// nesting; deeper than kOnDemandMaxDepth fails.
bool SkipJSONValue(simdjson::ondemand::value v, size_t depth = 1);
inline constexpr size_t kOnDemandMaxDepth = 64;  // deeper fails; our documents nest 4 deep

// nlohmann's name for the node's type ("number", "boolean", ...), for messages that keep their
// wording.
const char* JSONTypeName(const JsonNode& v);

}  // namespace kiv
