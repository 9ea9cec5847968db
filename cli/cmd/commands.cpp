// The one table of commands. Each command's source offers a function returning its record.
#include "cmd/root.h"

namespace kiv::cmd {

Command CompletionCommand();
Command DiscardCommand();
Command HelpCommand();
Command InitCommand();
Command LoginCommand();
Command LogoutCommand();
Command PullCommand();
Command PushCommand();
Command ReposCommand();
Command StatusCommand();
Command SyncCommand();
Command VersionCommand();
Command WhoamiCommand();

std::vector<Command> AllCommands() {
  return {CompletionCommand(), DiscardCommand(), HelpCommand(),  InitCommand(),  LoginCommand(),
          LogoutCommand(),     PullCommand(),    PushCommand(),  ReposCommand(), StatusCommand(),
          SyncCommand(),       VersionCommand(), WhoamiCommand()};
}

}  // namespace kiv::cmd
