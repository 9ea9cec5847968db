// Encoding of events and of the values they carry; shared by the printer's sources only.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "output/printer.h"

namespace kiv::output {

// The compact line for `e`, without the newline: keys in field order, empty fields left out,
// "<" ">" "&" escaped, invalid UTF-8 replaced.
std::string EncodeEvent(const JSONEvent& e);

// Values for the three tri-state fields; an empty list (or no remote status) becomes null.
OrderedJson ChangesValue(const std::vector<StatusChange>& changes);
OrderedJson RemoteValue(const std::optional<RemoteStatusJSON>& remote);
OrderedJson EntriesValue(const std::vector<SyncPlanEntry>& entries);

}  // namespace kiv::output
