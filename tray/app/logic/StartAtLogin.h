// The "Start at login" preference: an XDG autostart entry that launches KivTray when the user
// logs in. The entry's presence is the preference, so one the user deletes by hand reads as off.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace kiv::tray {

class StartAtLogin : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ isEnabled NOTIFY changed)
  // Why the last change failed; "" after a change that worked.
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  static constexpr QLatin1StringView kEntryName{"org.kiv.KivTray.desktop"};

  // The entry lives in `autostartDir` and launches `executable` (an absolute path).
  StartAtLogin(QString autostartDir, QString executable, QObject* parent = nullptr);

  // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that is unset or relative.
  static QString defaultDirectory();
  // The entry's text for `executable`.
  static QByteArray entryText(const QString& executable);

  QString entryPath() const;
  bool isEnabled() const { return enabled_; }
  QString error() const { return error_; }

  // Writes the entry (to a temporary file renamed over it) or removes it. False, with error()
  // saying why, when that failed; the toggle then shows what is on disk.
  Q_INVOKABLE bool setEnabled(bool enabled);
  // Reads the entry's presence again (the user may have removed it since).
  Q_INVOKABLE void refresh();

 signals:
  void changed();

 private:
  bool write();
  bool remove();

  QString directory_;
  QString executable_;
  bool enabled_ = false;
  QString error_;
};

}  // namespace kiv::tray
