// The project's adapter over nlohmann/json: nothing it throws escapes from here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text as JSON; a syntax error becomes an Error with the parser's message.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

// Encodes `v`; indent < 0 gives compact output. Invalid UTF-8 in strings becomes U+FFFD.
// No trailing newline.
std::string DumpJSON(const OrderedJson& v, int indent = -1);
std::string DumpJSON(const Json& v, int indent = -1);

// Appends `s` as a JSON string (quotes included), byte for byte as DumpJSON writes it. For
// writers of big documents that build the text directly instead of a DOM.
void AppendJSONString(std::string& out, std::string_view s);

// Rewrites "<", ">", "&", U+2028 and U+2029 as \u escapes so the text is safe to embed in
// HTML. Applies to encoder output only: those characters occur there inside strings alone.
std::string HTMLSafeJSON(std::string encoded);

}  // namespace kiv
