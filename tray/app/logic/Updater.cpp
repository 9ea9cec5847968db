/*
 * Answers a check with a fixed message naming the installed version, keeps it for the message
 * property and emits it through checked.
 */
#include "app/logic/Updater.h"

namespace kiv::tray {

LinuxUpdater::LinuxUpdater(QString installedVersion, QObject* parent)
    : QObject(parent), installedVersion_(std::move(installedVersion)) {}

void LinuxUpdater::checkForUpdates() {
  message_ = QStringLiteral("Kiv %1 is installed. Updates come from your system's package manager.")
                 .arg(installedVersion_);
  emit checked(message_);
}

}  // namespace kiv::tray
