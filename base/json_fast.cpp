#include "base/json_fast.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"

namespace kiv {

namespace {

// The deepest nesting of arrays and objects in a document the general parser accepted.
size_t nestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<JsonNode> FastJSONParser::Parse(std::string_view text) { return parse(text, false); }

Result<JsonNode> FastJSONParser::Parse(const std::string& text) {
  return parse(text, text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING);
}

Result<JsonNode> FastJSONParser::parse(std::string_view text, bool padded) {
  JsonNode root;
  // simdjson stops at a NUL byte outside strings; JSON allows none anywhere.
  if (text.find('\0') == std::string_view::npos &&
      parser_.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS) {
    return root;
  }
  // simdjson is stricter in a few corners (a leading byte order mark, integers beyond 64 bits,
  // nesting deeper than it allows): the general parser decides, and what it accepts comes back
  // in its own encoding, which simdjson reads. Deeper nesting is refused outright: none of our
  // documents comes near it, and the encoder would recurse that deep.
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (nestingDepth(text) > simdjson::DEFAULT_MAX_DEPTH) {
    return Fail("json: nesting deeper than " + std::to_string(simdjson::DEFAULT_MAX_DEPTH) +
                " levels");
  }
  canonical_ = DumpJSON(*j);
  if (auto err = parser_.parse(canonical_).get(root); err != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(err));
  }
  return root;
}

bool OnDemandDocument::open(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  text_ = simdjson::padded_string(text);
  return parser_.iterate(text_).get(doc_) == simdjson::SUCCESS;
}

bool OnDemandDocument::OpenObject(std::string_view text, simdjson::ondemand::object& top) {
  return open(text) && doc_.get_object().get(top) == simdjson::SUCCESS;
}

bool OnDemandDocument::OpenArray(std::string_view text, simdjson::ondemand::array& top) {
  return open(text) && doc_.get_array().get(top) == simdjson::SUCCESS;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool blank(std::string_view run) { return std::all_of(run.begin(), run.end(), isSpace); }

}  // namespace

std::optional<size_t> ForEachPiece(std::string_view text, size_t open, size_t pieceBytes,
                                   const std::function<bool(std::string_view)>& piece) {
  if (open >= text.size() || (text[open] != '[' && text[open] != '{')) return std::nullopt;
  const char opening = text[open], closing = opening == '[' ? ']' : '}';
  std::string wrapped;
  size_t runStart = open + 1, elementStart = open + 1, depth = 1;
  bool elements = false;  // a comma was seen: no element may be empty
  // Hands over the elements from runStart to `end`, the last of them ending there.
  auto flush = [&](size_t end) {
    wrapped.assign(1, opening);
    wrapped.append(text.substr(runStart, end - runStart));
    wrapped.push_back(closing);
    runStart = end + 1;
    return piece(wrapped);
  };
  for (size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote is the first one not escaped by an odd run of backslashes.
      for (;;) {
        const void* q = memchr(text.data() + i + 1, '"', text.size() - i - 1);
        if (q == nullptr) return std::nullopt;
        i = static_cast<const char*>(q) - text.data();
        size_t slashes = 0;
        while (text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth > 0) continue;
      if (elements && blank(text.substr(elementStart, i - elementStart))) return std::nullopt;
      if (!blank(text.substr(runStart, i - runStart)) && !flush(i)) return std::nullopt;
      return i + 1;
    } else if (c == ',' && depth == 1) {
      if (blank(text.substr(elementStart, i - elementStart))) return std::nullopt;
      elements = true;
      elementStart = i + 1;
      if (i - runStart >= pieceBytes && !flush(i)) return std::nullopt;
    }
  }
  return std::nullopt;
}

bool TakeTokens(std::string_view text, size_t& at, std::initializer_list<std::string_view> tokens) {
  for (std::string_view token : tokens) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (text.substr(at, token.size()) != token) return false;
    at += token.size();
  }
  return true;
}

bool OnlySpaceAfter(std::string_view text, size_t at) {
  return at <= text.size() && blank(text.substr(at));
}

bool OnDemandDocument::AtEnd() {
  // Past the end of the text there is no location; a location means more follows.
  const char* rest = nullptr;
  return doc_.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

bool SkipJSONValue(simdjson::ondemand::value v, size_t depth) {
  // Far below the reader's own limit, which it asserts on instead of failing; deeper documents
  // go to the full reading.
  if (depth > kOnDemandMaxDepth) return false;
  simdjson::ondemand::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return false;
      for (auto element : a) {
        simdjson::ondemand::value e;
        if (element.get(e) != simdjson::SUCCESS || !SkipJSONValue(e, depth + 1)) return false;
      }
      return true;
    }
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) return false;
      for (auto field : o) {
        std::string_view key;
        simdjson::ondemand::value e;
        if (!ReadMember(field, key, e) || !SkipJSONValue(e, depth + 1)) return false;
      }
      return true;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      return v.get_string().get(text) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number: {
      simdjson::ondemand::number n;
      return v.get_number().get(n) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::null: {
      bool isNull = false;
      return v.is_null().get(isNull) == simdjson::SUCCESS && isNull;
    }
  }
  return false;
}

const char* JSONTypeName(const JsonNode& v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

}  // namespace kiv
