#include "output/event_json.h"

namespace kiv::output {

namespace {

void putString(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putInt(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

void putList(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Not set: left out. Set: written, null included.
void putValue(OrderedJson& j, const char* key, const EventValue& v) {
  if (v.has_value()) j[key] = *v;
}

OrderedJson reposValue(const std::vector<RepoInfo>& repos) {
  OrderedJson list = OrderedJson::array();
  for (const RepoInfo& r : repos) {
    OrderedJson o = OrderedJson::object();
    o["id"] = r.ID;
    o["slug"] = r.Slug;
    o["name"] = r.Name;
    o["visibility"] = r.Visibility;
    list.push_back(std::move(o));
  }
  return list;
}

void putFirstHalf(OrderedJson& j, const JSONEvent& e) {
  j["type"] = e.Type;
  putInt(j, "protocol", e.Protocol);
  putString(j, "message", e.Message);
  putString(j, "version", e.Version);
  putString(j, "file", e.File);
  putInt(j, "current", e.Current);
  putInt(j, "total", e.Total);
  putInt(j, "pushed", e.Pushed);
  putInt(j, "deleted", e.Deleted);
  putInt(j, "pulled", e.Pulled);
  putList(j, "pushedFiles", e.PushedFiles);
  putList(j, "deletedFiles", e.DeletedFiles);
  putList(j, "pulledFiles", e.PulledFiles);
  putString(j, "error", e.Error);
  putString(j, "code", e.Code);
  putInt(j, "indexed", e.Indexed);
  putValue(j, "changes", e.Changes);
  putString(j, "renamedTo", e.RenamedTo);
  putInt(j, "toPull", e.ToPull);
}

void putSecondHalf(OrderedJson& j, const JSONEvent& e) {
  putInt(j, "toPush", e.ToPush);
  putInt(j, "toDelete", e.ToDelete);
  putInt(j, "toDeleteServer", e.ToDeleteServer);
  putInt(j, "toDeleteLocal", e.ToDeleteLocal);
  putInt(j, "conflicts", e.Conflicts);
  putList(j, "conflictFiles", e.ConflictFiles);
  putValue(j, "remote", e.Remote);
  putInt(j, "deletedServer", e.DeletedServer);
  putInt(j, "deletedLocal", e.DeletedLocal);
  putList(j, "deletedServerFiles", e.DeletedServerFiles);
  putList(j, "deletedLocalFiles", e.DeletedLocalFiles);
  putInt(j, "conflictsResolved", e.ConflictsResolved);
  putValue(j, "entries", e.Entries);
  putString(j, "conflictType", e.ConflictType);
  putString(j, "resolution", e.Resolution);
  putString(j, "authState", e.AuthState);
  putString(j, "email", e.Email);
  putString(j, "username", e.Username);
  if (!e.Repos.empty()) j["repos"] = reposValue(e.Repos);
}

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
  putFirstHalf(j, e);
  putSecondHalf(j, e);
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
  j["changes"] = pathPairs(remote->Changes.value_or(std::vector<RemoteChangeJSON>{}), "change",
                           &RemoteChangeJSON::Change);
  return j;
}

OrderedJson EntriesValue(const std::vector<SyncPlanEntry>& entries) {
  return pathPairs(entries, "action", &SyncPlanEntry::Action);
}

}  // namespace kiv::output
