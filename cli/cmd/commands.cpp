// The one table of commands. Each command's source offers a function returning its record.
#include "cmd/root.h"

namespace kiv::cmd {

Command CompletionCommand();
Command HelpCommand();
Command VersionCommand();

std::vector<Command> AllCommands() {
  return {CompletionCommand(), HelpCommand(), VersionCommand()};
}

}  // namespace kiv::cmd
