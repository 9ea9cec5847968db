#include "cmd/exitcodes.h"
#include "cmd/root.h"

namespace kiv::cmd {

Command VersionCommand() {
  return Command{
      .Use = "version",
      .Short = "Print the version",
      .Run =
          [](const Env& env, const Invocation&) {
            env.Out.Version(kVersion);
            return kExitOK;
          },
  };
}

}  // namespace kiv::cmd
