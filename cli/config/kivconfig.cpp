/*
 * Decodes the "_kiv.yml" folder settings from YAML into a KivConfig. ParseKivConfig loads the text
 * with yaml-cpp and passes the root to decode. decode reads each known key through small helpers
 * for optional strings, numbers, string lists and the per-file map. The first helper that fails
 * ends the decode with its error, so no partial record is returned. Type errors carry the 1-based
 * line of the node when yaml-cpp knows its position, and LoadKivConfig only adds reading the file
 * first.
 */
#include "config/kivconfig.h"

#include <yaml-cpp/yaml.h>

#include "base/fs.h"

namespace kiv::config {

namespace {

// yaml-cpp marks are 0-based, hence the +1. A node with no position gets the message with the file
// name alone.
std::unexpected<Error> typeError(const YAML::Node& node, const std::string& what) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return Fail("_kiv.yml: " + what);
  return Fail("_kiv.yml line " + std::to_string(mark.line + 1) + ": " + what);
}

// A missing key and one written with a null value (`~`, `null` or nothing after the colon) are
// treated alike.
bool absent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// Any scalar reads as its text (so `bio: 123` is "123"); lists and maps do not.
Result<std::string> scalarText(const YAML::Node& node, const std::string& key) {
  // A null node reads as empty text. Callers that must keep null apart from empty check absent()
  // before calling this.
  if (node.IsNull()) return "";
  if (!node.IsScalar()) return typeError(node, key + " must be a string");
  return node.Scalar();
}

Result<std::optional<std::string>> optionalString(const YAML::Node& node, const std::string& key) {
  if (absent(node)) return std::nullopt;
  return scalarText(node, key);
}

Result<std::optional<double>> optionalNumber(const YAML::Node& node, const std::string& key) {
  if (absent(node)) return std::nullopt;
  // A quoted or !!str value is text even when it looks like a number.
  const std::string& tag = node.Tag();
  double value = 0;
  // convert<double> accepts integers, exponents and YAML's .inf forms, so `-4` and `-.inf` pass,
  // while `true` and `abc` fail to decode and give the type error.
  if (!node.IsScalar() || tag == "!" || tag == "tag:yaml.org,2002:str" ||
      !YAML::convert<double>::decode(node, value)) {
    return typeError(node, key + " must be a number");
  }
  return value;
}

Result<std::vector<std::string>> stringList(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> out;
  if (absent(node)) return out;
  if (!node.IsSequence()) return typeError(node, key + " must be a list of strings");
  for (const YAML::Node& item : node) {
    auto text = scalarText(item, key + " item");
    if (!text) return Fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<FileConfig> fileConfig(const YAML::Node& node, const std::string& path) {
  FileConfig fc;
  // An entry with no value, such as `empty.txt:`, yields an entry with neither caption nor sort,
  // not an error.
  if (node.IsNull()) return fc;
  if (!node.IsMap()) return typeError(node, "files entry " + path + " must be a mapping");
  auto caption = optionalString(node["caption"], "caption");
  if (!caption) return Fail(caption.error());
  auto sort = optionalNumber(node["sort"], "sort");
  if (!sort) return Fail(sort.error());
  fc.Caption = std::move(*caption);
  fc.Sort = *sort;
  return fc;
}

Result<std::map<std::string, FileConfig>> files(const YAML::Node& node) {
  std::map<std::string, FileConfig> out;
  if (absent(node)) return out;
  if (!node.IsMap()) return typeError(node, "files must be a mapping");
  // Keys are kept as written with no normalising, so "./notes.md" and "notes.md" become separate
  // entries.
  for (const auto& kv : node) {
    auto path = scalarText(kv.first, "files key");
    if (!path) return Fail(path.error());
    auto fc = fileConfig(kv.second, *path);
    if (!fc) return Fail(fc.error());
    out[*path] = std::move(*fc);
  }
  return out;
}

// The root must be const: operator[] on a mutable map node would insert the key it looks up.
Result<KivConfig> decode(const YAML::Node& root) {
  KivConfig cfg;
  // An empty, comment-only or `null` document loads as a null root and decodes to the empty
  // record.
  if (absent(root)) return cfg;
  if (!root.IsMap()) return typeError(root, "the document must be a mapping");
  auto displayName = optionalString(root["display_name"], "display_name");
  if (!displayName) return Fail(displayName.error());
  auto bio = optionalString(root["bio"], "bio");
  if (!bio) return Fail(bio.error());
  auto links = stringList(root["links"], "links");
  if (!links) return Fail(links.error());
  auto ignore = stringList(root["ignore"], "ignore");
  if (!ignore) return Fail(ignore.error());
  auto fileMap = files(root["files"]);
  if (!fileMap) return Fail(fileMap.error());
  cfg.DisplayName = std::move(*displayName);
  cfg.Bio = std::move(*bio);
  cfg.Links = std::move(*links);
  cfg.Ignore = std::move(*ignore);
  cfg.Files = std::move(*fileMap);
  return cfg;
}

}  // namespace

Result<KivConfig> ParseKivConfig(std::string_view bytes) {
  // yaml-cpp reports syntax errors (and some conversions) by throwing; none of it leaves here.
  try {
    const YAML::Node root = YAML::Load(std::string(bytes));
    return decode(root);
  } catch (const YAML::Exception& e) {
    return Fail(std::string(e.what()));
  } catch (const std::exception& e) {
    return Fail("_kiv.yml: " + std::string(e.what()));
  }
}

Result<KivConfig> LoadKivConfig(const std::string& path) {
  // A missing file comes back as the read error, with IsNotExist set, not as an empty record.
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseKivConfig(*text);
}

}  // namespace kiv::config
