// Hashes remembered between runs. A folder's files are identified by their stamp (size, times,
// inode, device); a later scan takes over the hash of every file whose stamp is unchanged
// instead of reading it again. Kept in .kiv/stamps; losing or spoiling that file only costs a
// rehash.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sync/ignore.h"
#include "sync/manifest.h"

namespace kiv::repo {

// What a scan may trust later: entries whose times are this close to (or after) the start of
// the scan are left out, since a write in the same timestamp step could change the file without
// changing its stamp. Two seconds is the step of FAT and exFAT, and the rule for any file system
// not known to keep fine times; those that do step by a clock tick (10 ms at most).
inline constexpr int64_t kStampSettleNs = 2'000'000'000;
inline constexpr int64_t kFineStampSettleNs = 100'000'000;

// The settle time for the file system holding `folder`.
int64_t StampSettleNs(const std::string& folder);

// The stamps stored for `folder`; empty when there are none or they cannot be read.
sync::FileStamps LoadStamps(const std::string& folder);
// Stores `stamps` for `folder`, leaving out those not settled by `scanStartNs` (Unix time in
// nanoseconds). Failures are ignored: the next run hashes again.
void SaveStamps(const std::string& folder, const sync::FileStamps& stamps, int64_t scanStartNs);

// The folder's manifest, reusing stored hashes and storing this scan's. `record` (optional)
// receives every entry's stamp, settled or not.
Result<std::vector<sync::ManifestEntry>> ScanWithStamps(const std::string& folder,
                                                        const sync::IgnoreMatcher* matcher,
                                                        const sync::WarnFunc& warn,
                                                        sync::FileStamps* record = nullptr);

}  // namespace kiv::repo
