/*
 * Converts the API's request records to JSON and decodes its responses into them. Decoding uses
 * small member readers chained by all(); each reader fails with a message naming the member, the
 * type wanted and the type found. Every FromJSON first accepts only an object or null, then runs
 * its readers in order and stops at the first failure, so fields read before it keep what they
 * got. The server manifest takes its own path: an on-demand simdjson reader tries the body first.
 * When it declines, a simdjson DOM reader parses the same text again to give the exact list or
 * message.
 */
#include "api/models.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/json_fast.h"

namespace kiv::api {

namespace {

// Builds the message every general reader shares. The type found comes from the value itself, so a
// list member holding an object reads "expected list, got object".
Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return Error(fmt::format("json: cannot decode member \"{}\": expected {}, got {}", key, want,
                           got.type_name()));
}

// The member `key`, or nullptr when it is missing or null (both leave the field empty).
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Null is folded into missing here, so no reader needs its own null check and the field keeps
  // its default or earlier value.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A response body or nested record must be an object; null decodes to an empty record.
Status checkObject(const Json& j) {
  if (j.is_object() || j.is_null()) return {};
  return Fail(fmt::format("json: cannot decode {} into an object", j.type_name()));
}

// On a wrong type `out` is left untouched, and the caller's all() then skips every later member.
Status readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(typeError(key, "string", *v));
  out = v->get_ref<const std::string&>();
  return {};
}

// The optional form sets `out` only when a string is present, so a missing or null member leaves
// it as it was, nullopt for a fresh record.
Status readString(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(typeError(key, "string", *v));
  out = v->get_ref<const std::string&>();
  return {};
}

Status readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  // A non-negative integer may be held as unsigned, so it is range-checked before the cast.
  // 9223372036854775808, one past the int64 maximum, fails as "expected 64-bit integer", while
  // 5000000000 fits and is kept.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(typeError(key, "64-bit integer", *v));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // What remains must be a signed integer; a float such as 1.5 or a string fails as "expected
  // integer".
  if (!v->is_number_integer()) return Fail(typeError(key, "integer", *v));
  out = v->get<int64_t>();
  return {};
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(typeError(key, "boolean", *v));
  out = v->get<bool>();
  return {};
}

Status readStrings(const Json& obj, std::string_view key,
                   std::optional<std::vector<std::string>>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(typeError(key, "list", *v));
  // The list is built apart and moved in only at the end, so a failure part way leaves `out` as it
  // was.
  std::vector<std::string> list;
  for (const Json& item : *v) {
    // Any non-string item fails the whole list, and the message reports the list's own type, "got
    // array", not the item's.
    if (!item.is_string()) return Fail(typeError(key, "list of strings", *v));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// A nested record goes through its own FromJSON, so its object check and member errors pass up
// unchanged.
template <class T>
Status readRecord(const Json& obj, std::string_view key, T& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  return FromJSON(*v, out);
}

template <class T>
Status readRecords(const Json& obj, std::string_view key, std::vector<T>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(typeError(key, "list", *v));
  std::vector<T> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    T rec;
    // The first bad item's status is returned as is; items already read are dropped with `list`,
    // leaving `out` untouched.
    if (auto st = FromJSON(item, rec); !st) return st;
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  return {};
}

// Runs the readers in order and stops at the first failure.
template <class... S>
Status all(S... steps) {
  // Starts as success, which is also what an empty pack returns.
  Status st;
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

// The server's file list, read with simdjson under the same rules and messages as the records
// above: of duplicate members the last counts, missing or null members stay empty.
class ManifestReader {
 public:
  Result<std::vector<ServerFile>> Read(std::string_view body) {
    auto root = parser_.Parse(body);
    // A syntax failure returns the parser's own message, which is what any body the fast reader
    // cannot read ends up reporting.
    if (!root) return Fail(root.error());
    simdjson::dom::object top;
    if (root->get(top) != simdjson::SUCCESS) {
      // Null as the whole body counts as a missing files member rather than a type error, since no
      // files member means the answer is not a manifest.
      if (root->is_null()) return Fail("json: missing files member");
      return Fail(fmt::format("json: cannot decode {} into an object", JSONTypeName(*root)));
    }
    std::optional<JsonNode> files;
    // Every member is scanned and the last "files" wins, matching the general decoder's rule for
    // duplicates.
    for (auto field : top) {
      if (field.key == "files") files = field.value;
    }
    if (!files) return Fail("json: missing files member");
    std::vector<ServerFile> out;
    // An explicit null list is an empty repo, unlike a missing member, which fails above.
    if (files->is_null()) return out;
    simdjson::dom::array list;
    if (files->get(list) != simdjson::SUCCESS) return Fail(typeError("files", "list", *files));
    out.reserve(list.size());
    // Items are decoded in order, and the first failure aborts the whole list, so a partial
    // manifest is never returned.
    for (JsonNode item : list) {
      ServerFile f;
      if (auto st = readFile(item, f); !st) return Fail(st.error());
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  static Error typeError(std::string_view key, std::string_view want, const JsonNode& got) {
    return Error(fmt::format("json: cannot decode member \"{}\": expected {}, got {}", key, want,
                             JSONTypeName(got)));
  }

  static Status readString(std::string_view key, const std::optional<JsonNode>& v,
                           std::string& out) {
    // Missing and null both leave `out` unchanged, as member() arranges for the general readers.
    if (!v || v->is_null()) return {};
    std::string_view text;
    if (v->get(text) != simdjson::SUCCESS) return Fail(typeError(key, "string", *v));
    out.assign(text);
    return {};
  }

  static Status readInt(std::string_view key, const std::optional<JsonNode>& v, int64_t& out) {
    if (!v || v->is_null()) return {};
    // get succeeds only for a value that fits int64. An unsigned value above the int64 maximum
    // reports the 64-bit message; anything else, such as 1.5 or a string, reports the plain
    // integer one.
    if (v->get(out) == simdjson::SUCCESS) return {};
    if (v->type() == simdjson::dom::element_type::UINT64) {
      return Fail(typeError(key, "64-bit integer", *v));
    }
    return Fail(typeError(key, "integer", *v));
  }

  static Status readFile(const JsonNode& item, ServerFile& out) {
    // A null item yields an empty ServerFile that is still added: {"files":[null,{"path":"a"}]}
    // gives two entries, the first with an empty path.
    if (item.is_null()) return {};
    simdjson::dom::object obj;
    if (item.get(obj) != simdjson::SUCCESS) {
      return Fail(fmt::format("json: cannot decode {} into an object", JSONTypeName(item)));
    }
    std::optional<JsonNode> path, sha, size, fileID;
    // Members are collected first and decoded after. The last of duplicate keys therefore counts,
    // and errors are checked in the order path, sha256, size, fileId, whatever the order in the
    // text.
    for (auto field : obj) {
      if (field.key == "path") {
        path = field.value;
      } else if (field.key == "sha256") {
        sha = field.value;
      } else if (field.key == "size") {
        size = field.value;
      } else if (field.key == "fileId") {
        fileID = field.value;
      }
    }
    return all([&] { return readString("path", path, out.Path); },
               [&] { return readString("sha256", sha, out.SHA256); },
               [&] { return readInt("size", size, out.Size); },
               [&] { return readString("fileId", fileID, out.FileID); });
  }

  FastJSONParser parser_;
};

// The common case without a DOM: simdjson's on-demand reader walks the text once and keeps
// only its structural index, where the DOM's tape costs about ten times the text (tens of
// megabytes at 100,000 files). It validates what it skips as strictly as a full parse; anything
// it does not take as plainly right (bad syntax, a member of another type, null, a number
// beyond 64 bits) is left to ManifestReader, which gives the exact result or message.
class OnDemandManifestReader {
 public:
  std::optional<std::vector<ServerFile>> Read(std::string_view body) {
    // The list as kiv-server writes it, {"files":[...]}, is read a piece at a time.
    if (size_t at = 0; TakeTokens(body, at, {"{", "\"files\"", ":", "["})) {
      std::vector<ServerFile> files;
      files.reserve(countOf(body, "\"path\""));  // no growth: a big list would be held twice
      // Reading starts at at - 1, one step back onto the opening bracket just taken. Each piece
      // handed over must open as an array, have every element read and leave the document at its
      // end, or the piecewise path gives up.
      auto end = ForEachPiece(body, at - 1, kPieceBytes, [&](std::string_view piece) {
        simdjson::ondemand::array list;
        return doc_.OpenArray(piece, list) && readList(list, files) && doc_.AtEnd();
      });
      // After the list, only a closing brace and nothing but space may follow. Anything else, such
      // as a second files member, is left to the walk below, where the last one counts.
      if (end && TakeTokens(body, *end, {"}"}) && OnlySpaceAfter(body, *end)) return files;
    }
    simdjson::ondemand::object top;
    // From here the body is walked as an object. Returning nullopt never reports an error; it only
    // hands the body to ManifestReader.
    if (!doc_.OpenObject(body, top)) return std::nullopt;
    std::optional<std::vector<ServerFile>> out;
    for (auto field : top) {
      std::string_view key;
      simdjson::ondemand::value value;
      if (!ReadMember(field, key, value)) return std::nullopt;
      if (key != "files") {
        if (!SkipJSONValue(value, 2)) return std::nullopt;
        continue;
      }
      out = readList(value);  // of duplicate members the last counts
      if (!out) return std::nullopt;
    }
    // A body with no files member, or with text after the object, also goes to ManifestReader. It
    // turns the first into "missing files member" and the second into the parser's message.
    if (!out || !doc_.AtEnd()) return std::nullopt;
    return out;
  }

 private:
  std::optional<std::vector<ServerFile>> readList(simdjson::ondemand::value value) {
    simdjson::ondemand::array list;
    // A null or non-array files value is declined here. ManifestReader then returns the empty list
    // for null and the "expected list" error for anything else.
    if (value.get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
    std::vector<ServerFile> files;
    if (!readList(list, files)) return std::nullopt;
    return files;
  }

  // A close guess at the number of files: a value that reads like the key counts too.
  static size_t countOf(std::string_view text, std::string_view key) {
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      ++n;
    }
    return n;
  }

  static bool readList(simdjson::ondemand::array& list, std::vector<ServerFile>& files) {
    for (auto element : list) {
      simdjson::ondemand::object obj;
      // Null elements and non-objects are declined, since only ManifestReader keeps a null as an
      // empty entry.
      if (element.get_object().get(obj) != simdjson::SUCCESS) return false;
      ServerFile f;
      for (auto field : obj) {
        std::string_view key;
        simdjson::ondemand::value v;
        if (!ReadMember(field, key, v)) return false;
        // size must fit int64 exactly; null, a float or a larger number fails here and is decided
        // by ManifestReader. A repeated key just assigns again, so the last one counts. Unknown
        // members go through SkipJSONValue.
        bool ok = key == "path"     ? readString(v, f.Path)
                  : key == "sha256" ? readString(v, f.SHA256)
                  : key == "fileId" ? readString(v, f.FileID)
                  : key == "size"   ? v.get_int64().get(f.Size) == simdjson::SUCCESS
                                    : SkipJSONValue(v, 4);
        if (!ok) return false;
      }
      files.push_back(std::move(f));
    }
    return true;
  }

  static bool readString(simdjson::ondemand::value v, std::string& out) {
    std::string_view text;
    if (v.get_string().get(text) != simdjson::SUCCESS) return false;
    out.assign(text);
    return true;
  }

  OnDemandDocument doc_;
};

}  // namespace

Result<std::vector<ServerFile>> DecodeServerManifest(std::string_view body) {
  // The fast reader's nullopt means only that it is unsure. The DOM reader then parses the same
  // text from scratch, so a declined body costs two parses but gets the full decoder's result or
  // message.
  if (auto fast = OnDemandManifestReader().Read(body)) return std::move(*fast);
  return ManifestReader().Read(body);
}

void User::NormalizeLinks() {
  if (!Links) Links.emplace();
}

OrderedJson ToJSON(const MagicLinkRequest& r) { return OrderedJson{{"email", r.Email}}; }

OrderedJson ToJSON(const RegisterRequest& r) { return OrderedJson{{"username", r.Username}}; }

OrderedJson ToJSON(const CreateRepoRequest& r) {
  // object() keeps the body as {} rather than null when both fields are empty.
  OrderedJson j = OrderedJson::object();
  if (!r.DisplayName.empty()) j["displayName"] = r.DisplayName;
  if (!r.Slug.empty()) j["slug"] = r.Slug;
  return j;
}

OrderedJson ToJSON(const CommitRequest& r) {
  OrderedJson j = OrderedJson::object();
  // deletedPaths is always present, sent as [] when nothing is deleted.
  j["deletedPaths"] = r.DeletedPaths;
  return j;
}

Result<OrderedJson> ToJSON(const PushMetadata& m) {
  OrderedJson j = OrderedJson::object();
  j["path"] = m.Path;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  j["lastModified"] = m.LastModified;
  j["visibility"] = m.Visibility;
  if (m.Caption) j["caption"] = *m.Caption;
  if (m.SortOrder) {
    double s = *m.SortOrder;
    if (!std::isfinite(s)) return Fail(fmt::format("json: unsupported sort order {}", s));
    // Whole numbers go out as integers ("3", not "3.0"), the way most encoders write them.
    if (s == std::trunc(s) && std::fabs(s) < 9.0e15) {
      // The cast is exact because s is whole and below 9.0e15 in magnitude: 3.0 goes out as 3,
      // while 2.5 and 1e16 stay doubles.
      j["sortOrder"] = static_cast<int64_t>(s);
    } else {
      j["sortOrder"] = s;
    }
  }
  return j;
}

// Username and the other optional fields stay nullopt when missing or null. Links stays nullopt
// too until NormalizeLinks gives it an empty list.
Status FromJSON(const Json& j, User& out) {
  return all([&] { return checkObject(j); }, [&] { return readString(j, "id", out.ID); },
             [&] { return readString(j, "email", out.Email); },
             [&] { return readString(j, "username", out.Username); },
             [&] { return readString(j, "display_name", out.DisplayName); },
             [&] { return readString(j, "bio", out.Bio); },
             [&] { return readStrings(j, "links", out.Links); },
             [&] { return readString(j, "avatar_file_id", out.AvatarFileID); },
             [&] { return readString(j, "created_at", out.CreatedAt); },
             [&] { return readString(j, "updated_at", out.UpdatedAt); });
}

// The repo's name is read from the displayName member.
Status FromJSON(const Json& j, Repo& out) {
  return all([&] { return checkObject(j); }, [&] { return readString(j, "id", out.ID); },
             [&] { return readString(j, "slug", out.Slug); },
             [&] { return readString(j, "displayName", out.Name); },
             [&] { return readString(j, "visibility", out.Visibility); });
}

// Reached through readRecord and readRecords here; DecodeServerManifest does not call it, though
// its readers keep the same rules and messages.
Status FromJSON(const Json& j, ServerFile& out) {
  return all([&] { return checkObject(j); }, [&] { return readString(j, "path", out.Path); },
             [&] { return readString(j, "sha256", out.SHA256); },
             [&] { return readInt(j, "size", out.Size); },
             [&] { return readString(j, "fileId", out.FileID); });
}

Status FromJSON(const Json& j, MagicLinkResponse& out) {
  return all([&] { return checkObject(j); }, [&] { return readBool(j, "ok", out.OK); },
             [&] { return readString(j, "token", out.Token); });
}

// A missing or null user leaves out.User default-constructed. A user of the wrong type fails
// through the user's own object check, for instance "cannot decode string into an object".
Status FromJSON(const Json& j, VerifyResponse& out) {
  return all([&] { return checkObject(j); }, [&] { return readString(j, "token", out.Token); },
             [&] { return readRecord(j, "user", out.User); });
}

Status FromJSON(const Json& j, MeResponse& out) {
  return all([&] { return checkObject(j); }, [&] { return readRecord(j, "user", out.User); });
}

Status FromJSON(const Json& j, RegisterResponse& out) {
  return all([&] { return checkObject(j); }, [&] { return readRecord(j, "user", out.User); });
}

Status FromJSON(const Json& j, ListReposResponse& out) {
  // One bad repo fails the whole response, and the repos decoded before it are dropped.
  return all([&] { return checkObject(j); }, [&] { return readRecords(j, "repos", out.Repos); });
}

Status FromJSON(const Json& j, CreateRepoResponse& out) {
  return all([&] { return checkObject(j); }, [&] { return readRecord(j, "repo", out.Repo); });
}

Status FromJSON(const Json& j, CommitResponse& out) {
  return all([&] { return checkObject(j); }, [&] { return readBool(j, "ok", out.OK); },
             [&] { return readInt(j, "deleted", out.Deleted); });
}

}  // namespace kiv::api
