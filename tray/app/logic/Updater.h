// Software updates. The tray holds its updater through UpdaterControlling; on Linux the system's
// package manager updates the tray, so the check only says so.
#pragma once

#include <QObject>
#include <QString>

namespace kiv::tray {

class UpdaterControlling {
 public:
  virtual ~UpdaterControlling() = default;
  // A check the user asked for.
  virtual void checkForUpdates() = 0;
};

class LinuxUpdater final : public QObject, public UpdaterControlling {
  Q_OBJECT
  Q_PROPERTY(QString message READ message NOTIFY checked)

 public:
  explicit LinuxUpdater(QString installedVersion, QObject* parent = nullptr);

  void checkForUpdates() override;
  // What the last check found; empty before the first.
  const QString& message() const { return message_; }

 signals:
  // The view shows `message` to the user.
  void checked(const QString& message);

 private:
  QString installedVersion_;
  QString message_;
};

}  // namespace kiv::tray
