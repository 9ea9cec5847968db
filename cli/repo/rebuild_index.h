// Deriving the index after transfers from what both sides hold now.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/models.h"
#include "repo/repo.h"
#include "sync/manifest.h"

namespace kiv::repo {

// An index of every path both sides hold: manifest paths the server lists, plus server paths
// for which `localExists` is true (hidden or ignored local files); always the server's hash.
// An entry of `previous` that a path keeps exactly (local, server and previous hash alike, same
// ID) moves over instead of being copied, and leaves `previous`: a big folder's run then holds
// one index, not two. Such a path is settled, so KeepUnsettledEntries and KeepOneSidedEntries
// never ask `previous` for it.
Index RebuildIndex(const std::vector<sync::ManifestEntry>& manifest,
                   const std::vector<api::ServerFile>& serverFiles,
                   const std::function<bool(const std::string&)>& localExists,
                   Index* previous = nullptr);

// path -> the hash of the local file, viewing strings the caller keeps.
using LocalHashes = std::unordered_map<std::string_view, std::string_view>;

// path -> the version this run uploaded or downloaded (hash and, where known, file ID).
using Transfers = std::map<std::string, IndexEntry>;

// Settles a new index after transfers, so that it never records an unsettled difference as
// settled nor a settled one as unsettled:
// - a path this run transferred gets the version transferred, which both sides held at that
//   moment, even when the server has moved on since (another device replaced or deleted it):
//   the next run then sees a plain server change, not a conflict. Where the server now holds
//   that content, or the folder and the server agree, the server's entry is taken;
// - any other path that the folder (`localHashes`) and the server hold with different content
//   keeps its previous entry (or none). Otherwise such a difference would later be "resolved"
//   by overwriting one side without a conflict.
void KeepUnsettledEntries(Index& next, const Index& previous, const LocalHashes& localHashes,
                          const std::vector<api::ServerFile>& serverFiles,
                          const Transfers& transferred);

// Keeps the previous entry of every path this run left alone (`planned`: the paths its plan
// acted on, conflicts resolved included) that the index knew and that now only one side holds
// (`localHashes` or `serverFiles`), when `next` has none: the other side changed while the run went
// on (another device deleted it on the server, the user deleted it locally). Without the entry the
// next run would take the surviving copy for a new file and bring it back, instead of carrying the
// deletion over (or reporting the conflict it is).
void KeepOneSidedEntries(Index& next, const Index& previous, const LocalHashes& localHashes,
                         const std::vector<api::ServerFile>& serverFiles,
                         const std::set<std::string>& planned);

// Removes `paths` from the index.
void DropEntries(Index& index, const std::set<std::string>& paths);

}  // namespace kiv::repo
