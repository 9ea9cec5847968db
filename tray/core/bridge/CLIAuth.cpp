/*
 * Hands each sign-in run to CLIRunner's background pool, putting the stored server URL in front of
 * the arguments.
 */
#include "bridge/CLIAuth.h"

#include "bridge/CLIRunner.h"

namespace kiv::tray {

QFuture<CLIRunOutcome> CLIAuth::run(const QStringList& arguments) {
  return CLIRunner::runInBackground(arguments, serverURL_);
}

QString AuthError::description() const {
  if (kind == Kind::CLIFailed) return message;
  return QStringLiteral("Unexpected response from the kiv CLI");
}

}  // namespace kiv::tray
