// What a command may use of the process around it. The tree builds one per run and hands it to
// the command, so commands hold no global state and can run in-process with any printer.
#pragma once

#include <string>

#include "base/error.h"
#include "output/printer.h"

namespace kiv::cmd {

struct Env {
  output::Printer& Out;
  bool JSON = false;              // --json
  std::string ServerFlag;         // --server, "" when not given
  std::string ServerVar;          // KIV_SERVER, "" when unset
  Result<std::string> ConfigDir;  // the user configuration directory, or why there is none

  // The server base URL for this run: --server, KIV_SERVER, the user configuration's
  // server_url, then the built-in default. The first non-empty value wins.
  std::string ServerURL() const;
};

}  // namespace kiv::cmd
