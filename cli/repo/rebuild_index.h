// Deriving the index after transfers from what both sides hold now.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/models.h"
#include "repo/repo.h"
#include "sync/manifest.h"

namespace kiv::repo {

// An index of every path both sides hold: manifest paths the server lists, plus server paths
// for which `localExists` is true (hidden or ignored local files); always the server's hash.
Index RebuildIndex(const std::vector<sync::ManifestEntry>& manifest,
                   const std::vector<api::ServerFile>& serverFiles,
                   const std::function<bool(const std::string&)>& localExists);

// Guards a new index against recording an unsettled difference as settled. For every path
// that the folder (`localHashes`) and the server hold with different content, the new entry
// is replaced by the previous one (or dropped when there was none), unless this run
// transferred the path (`transferred`: path -> hash sent or received) and the server holds
// exactly that now. Otherwise such a difference would later be "resolved" by overwriting one
// side without a conflict.
void KeepUnsettledEntries(Index& next, const Index& previous,
                          const std::map<std::string, std::string>& localHashes,
                          const std::vector<api::ServerFile>& serverFiles,
                          const std::map<std::string, std::string>& transferred);

// Removes `paths` from the index.
void DropEntries(Index& index, const std::set<std::string>& paths);

}  // namespace kiv::repo
