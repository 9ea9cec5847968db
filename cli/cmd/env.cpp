/*
 * Picks the server URL, reading the user configuration only when neither flag nor variable is set;
 * an unreadable configuration falls through to the default.
 */
#include "cmd/env.h"

#include "cmd/root.h"
#include "config/store.h"

namespace kiv::cmd {

std::string Env::ServerURL() const {
  if (!ServerFlag.empty()) return ServerFlag;
  if (!ServerVar.empty()) return ServerVar;
  if (ConfigDir) {
    if (auto cfg = config::LoadCLIConfig(*ConfigDir); cfg && !cfg->ServerURL.empty()) {
      return cfg->ServerURL;
    }
  }
  return DefaultServerURL();
}

}  // namespace kiv::cmd
