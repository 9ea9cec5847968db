// The ".kiv" directory of a bound folder: which server repo it is bound to ("config") and what
// both sides held after the last transfer ("index").
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "sync/bidirectional.h"

namespace kiv::repo {

// The handle of an opened repository.
struct Repo {
  std::string Root;    // the folder, as passed in (callers pass absolute paths)
  std::string DotKiv;  // Root joined with ".kiv"
};

struct Config {
  int Version = 0;        // "version"; always written as 1
  std::string ServerURL;  // "serverUrl"
  std::string RepoID;     // "repoId", left out when empty
  std::string Slug;       // "slug", left out when empty
};

// "sha256" and "fileId" (may be empty). The plan's own type, so that the index is planned with
// as it is, not copied.
using IndexEntry = sync::SyncIndexEntry;

// Relative path -> entry. std::string keys sort in byte order, the order the file is written in.
using Index = std::map<std::string, IndexEntry>;

// Creates .kiv (0700, with parents), writes config (Version 1) and an empty index. Does not check
// for an existing repository; callers ask IsRepo first.
Result<Repo> Init(const std::string& folder, const std::string& serverURL,
                  const std::string& repoID, const std::string& slug);
// Succeeds when folder/.kiv is a directory. Parent folders are not searched; no file is read.
Result<Repo> Open(const std::string& folder);
// True when folder/.kiv is a directory; any error counts as false.
bool IsRepo(const std::string& folder);

Result<Config> LoadConfig(const Repo& r);
// Writes .kiv/config in place (0600 when created; an existing file keeps its mode).
Status SaveConfig(const Repo& r, const Config& cfg);

// A missing index is an empty one.
Result<Index> LoadIndex(const Repo& r);
// Writes .kiv/index.tmp and renames it over .kiv/index, so readers never see a partial index.
Status SaveIndex(const Repo& r, const Index& index);

}  // namespace kiv::repo
