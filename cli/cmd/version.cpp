#include "cmd/exitcodes.h"
#include "cmd/root.h"

namespace kiv::cmd {

Command VersionCommand() {
  return Command{
      .Use = "version",
      .Short = "Print the version",
      .Run =
          [](const std::vector<std::string>&) {
            printer().Version(kVersion);
            return kExitOK;
          },
  };
}

}  // namespace kiv::cmd
