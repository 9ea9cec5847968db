/*
 * Defines the version command, which prints the built-in version through the printer and always
 * exits with kExitOK.
 */
#include "cmd/exitcodes.h"
#include "cmd/root.h"

namespace kiv::cmd {

int PrintVersion(output::Printer& out) {
  out.Version(kVersion);
  return kExitOK;
}

Command VersionCommand() {
  return Command{
      .Use = "version",
      .Short = "Print the version",
      .Run = [](const Env& env, const Invocation&) { return PrintVersion(env.Out); },
  };
}

}  // namespace kiv::cmd
