/*
 * Turns a JSONEvent into one compact JSON line: "type" first, then each entry of kFields in table
 * order. Each field is written through the put overload that matches its member's type, so empty
 * values are skipped per type. The variant of member pointers lets one loop walk members of five
 * different types. The three value helpers build the tri-state values for changes, remote status
 * and plan entries, returning null for empty input so the event key is written as an explicit
 * null.
 */
#include "output/event_json.h"

#include <variant>

namespace kiv::output {

namespace {

// Empty fields are left out: "", 0 and empty lists.
void put(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void put(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

void put(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Not set: left out. Set: written, null included.
void put(OrderedJson& j, const char* key, const EventValue& v) {
  // ChangesValue and its siblings return a JSON null for empty input, and that null reaches the
  // output through this branch; only an unset optional drops the key.
  if (v.has_value()) j[key] = *v;
}

// Each repo becomes an object whose four keys are always written in fixed order, even when empty,
// unlike the top-level fields.
void put(OrderedJson& j, const char* key, const std::vector<RepoInfo>& repos) {
  if (repos.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const RepoInfo& r : repos) {
    OrderedJson o = OrderedJson::object();
    o["id"] = r.ID;
    o["slug"] = r.Slug;
    o["name"] = r.Name;
    o["visibility"] = r.Visibility;
    list.push_back(std::move(o));
  }
  j[key] = std::move(list);
}

using FieldRef = std::variant<std::string JSONEvent::*, int64_t JSONEvent::*,
                              std::vector<std::string> JSONEvent::*, EventValue JSONEvent::*,
                              std::vector<RepoInfo> JSONEvent::*>;

// Pairs a JSON key with the member it reads; the kFields table is what fixes the key order of
// every event.
struct Field {
  const char* Key;
  FieldRef Ref;
};

// Every field after "type", in the order its key is written.
constexpr Field kFields[] = {
    {"protocol", &JSONEvent::Protocol},
    {"message", &JSONEvent::Message},
    {"version", &JSONEvent::Version},
    {"file", &JSONEvent::File},
    {"current", &JSONEvent::Current},
    {"bytesDone", &JSONEvent::BytesDone},
    {"total", &JSONEvent::Total},
    {"pushed", &JSONEvent::Pushed},
    {"deleted", &JSONEvent::Deleted},
    {"pulled", &JSONEvent::Pulled},
    {"pushedFiles", &JSONEvent::PushedFiles},
    {"deletedFiles", &JSONEvent::DeletedFiles},
    {"pulledFiles", &JSONEvent::PulledFiles},
    {"error", &JSONEvent::Error},
    {"code", &JSONEvent::Code},
    {"indexed", &JSONEvent::Indexed},
    {"changes", &JSONEvent::Changes},
    {"renamedTo", &JSONEvent::RenamedTo},
    {"toPull", &JSONEvent::ToPull},
    {"toPush", &JSONEvent::ToPush},
    {"toDelete", &JSONEvent::ToDelete},
    {"toDeleteServer", &JSONEvent::ToDeleteServer},
    {"toDeleteLocal", &JSONEvent::ToDeleteLocal},
    {"conflicts", &JSONEvent::Conflicts},
    {"conflictFiles", &JSONEvent::ConflictFiles},
    {"remote", &JSONEvent::Remote},
    {"deletedServer", &JSONEvent::DeletedServer},
    {"deletedLocal", &JSONEvent::DeletedLocal},
    {"deletedServerFiles", &JSONEvent::DeletedServerFiles},
    {"deletedLocalFiles", &JSONEvent::DeletedLocalFiles},
    {"conflictsResolved", &JSONEvent::ConflictsResolved},
    {"entries", &JSONEvent::Entries},
    {"conflictType", &JSONEvent::ConflictType},
    {"resolution", &JSONEvent::Resolution},
    {"authState", &JSONEvent::AuthState},
    {"email", &JSONEvent::Email},
    {"username", &JSONEvent::Username},
    {"repos", &JSONEvent::Repos},
};

// Builds an array of {"path": item.Path, second: item.*field} objects, where field is a pointer to
// a member of T. An empty input gives null rather than [].
template <class T>
OrderedJson pathPairs(const std::vector<T>& items, const char* second, auto field) {
  if (items.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) {
    OrderedJson o = OrderedJson::object();
    o["path"] = item.Path;
    o[second] = item.*field;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

std::string EncodeEvent(const JSONEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["type"] = e.Type;  // the one key every event has, even empty
  for (const Field& f : kFields) {
    // std::visit calls the lambda with whichever member pointer the variant holds, so e.*member
    // keeps that member's real type and overload resolution picks the matching put.
    std::visit([&](auto member) { put(j, f.Key, e.*member); }, f.Ref);
  }
  return HTMLSafeJSON(DumpJSON(j));
}

OrderedJson ChangesValue(const std::vector<StatusChange>& changes) {
  return pathPairs(changes, "change", &StatusChange::Change);
}

OrderedJson RemoteValue(const std::optional<RemoteStatusJSON>& remote) {
  if (!remote.has_value()) return nullptr;
  OrderedJson j = OrderedJson::object();
  j["toPull"] = remote->ToPull;
  j["toDelete"] = remote->ToDelete;
  j["conflicts"] = remote->Conflicts;
  // A missing Changes list is treated as empty, so absence and an empty list both yield a null
  // "changes", while the three counts are always written.
  j["changes"] = pathPairs(remote->Changes.value_or(std::vector<RemoteChangeJSON>{}), "change",
                           &RemoteChangeJSON::Change);
  return j;
}

OrderedJson EntriesValue(const std::vector<SyncPlanEntry>& entries) {
  return pathPairs(entries, "action", &SyncPlanEntry::Action);
}

}  // namespace kiv::output
