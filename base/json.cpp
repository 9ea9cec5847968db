#include "base/json.h"

namespace kiv {

namespace {

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return parse<OrderedJson>(text); }

std::string DumpJSON(const OrderedJson& v, int indent) { return dump(v, indent); }
std::string DumpJSON(const Json& v, int indent) { return dump(v, indent); }

std::string HTMLSafeJSON(std::string encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
               (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
      out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kiv
