// Stands in for KivTray in the install test: copied into the installed bin/ beside KivTray, it
// looks kiv up exactly as KivTray does (bridge/CLIRunner) and runs "kiv version" through it.
// Prints the path it found, then kiv's output.
#include <QCoreApplication>
#include <cstdio>

#include "bridge/CLIRunner.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  using kiv::tray::CLIRunner;
  std::optional<QString> path = CLIRunner::resolveExecutablePath();
  if (!path) {
    std::fprintf(stderr, "find_kiv: no kiv found\n");
    return 1;
  }
  std::printf("%s\n", qPrintable(*path));
  kiv::tray::CLIRunOutcome outcome = CLIRunner::run({QStringLiteral("version")}, std::nullopt);
  if (!outcome) {
    std::fprintf(stderr, "find_kiv: %s did not start: %s\n", qPrintable(*path),
                 qPrintable(outcome.error().message));
    return 1;
  }
  std::printf("%s", qPrintable(outcome->standardOutput));
  return outcome->exitCode;
}
