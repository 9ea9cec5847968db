/*
 * Keeps an autostart desktop entry on disk and treats its existence as the toggle's state. The
 * constructor and refresh read that state from disk; setEnabled writes the entry through QSaveFile
 * or removes it, records why a failure happened, and then reads the disk again rather than
 * trusting the request. execArgument turns the executable path into an Exec value the launcher
 * takes as one argument.
 */
#include "app/logic/StartAtLogin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kiv::tray {
namespace {

// One argument of an Exec line: quoted when it holds a character the launcher would otherwise
// split on or interpret, with the quote-level escapes inside; then "%" doubled (field codes) and
// the string-level escapes every desktop-entry value gets.
QString execArgument(const QString& argument) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  // Any reserved character quotes the whole argument; a plain path such as "/usr/bin/KivTray"
  // passes unchanged.
  const bool quote =
      std::any_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); });
  QString arg;
  if (quote) {
    arg += u'"';
    for (QChar c : argument) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') arg += u'\\';
      arg += c;
    }
    arg += u'"';
  } else {
    arg = argument;
  }
  // Doubled after quoting, so "/home/ann/100%/KivTray" becomes "/home/ann/100%%/KivTray" and the
  // launcher reads no field code.
  arg.replace(u'%', QStringLiteral("%%"));
  QString value;
  // Backslashes from the quote level are doubled again here: "/home/a\b" becomes "/home/a\\b"
  // inside quotes, then "/home/a\\\\b" in the file.
  for (QChar c : arg) {
    if (c == u'\\')
      value += QStringLiteral("\\\\");
    else if (c == u'\n')
      value += QStringLiteral("\\n");
    else if (c == u'\t')
      value += QStringLiteral("\\t");
    else if (c == u'\r')
      value += QStringLiteral("\\r");
    else
      value += c;
  }
  return value;
}

}  // namespace

StartAtLogin::StartAtLogin(QString autostartDir, QString executable, QObject* parent)
    : QObject(parent), directory_(std::move(autostartDir)), executable_(std::move(executable)) {
  enabled_ = QFileInfo::exists(entryPath());
}

QString StartAtLogin::defaultDirectory() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || QDir::isRelativePath(config))
    config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/autostart");
}

QByteArray StartAtLogin::entryText(const QString& executable) {
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Kiv\n"
                           "Exec=%1\n"
                           "Icon=org.kiv.KivTray\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(execArgument(executable));
  return text.toUtf8();
}

QString StartAtLogin::entryPath() const { return QDir(directory_).filePath(kEntryName); }

bool StartAtLogin::setEnabled(bool enabled) {
  const bool done = enabled ? write() : remove();
  // Only a success clears the error; write and remove set it themselves when they fail.
  if (done) error_.clear();
  enabled_ = QFileInfo::exists(entryPath());
  // Emitted even when the state is unchanged, so a new or cleared error reaches the view.
  emit changed();
  return done;
}

void StartAtLogin::refresh() {
  const bool now = QFileInfo::exists(entryPath());
  if (now == enabled_) return;
  enabled_ = now;
  emit changed();
}

bool StartAtLogin::write() {
  // Fails, for one, when a plain file already holds the directory's path.
  if (!QDir().mkpath(directory_)) {
    error_ = QStringLiteral("Could not create %1").arg(QDir::toNativeSeparators(directory_));
    return false;
  }
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly) || file.write(entryText(executable_)) < 0 ||
      !file.commit()) {
    error_ = QStringLiteral("Could not write %1: %2")
                 .arg(QDir::toNativeSeparators(entryPath()), file.errorString());
    return false;
  }
  return true;
}

bool StartAtLogin::remove() {
  QFile file(entryPath());
  // An entry that is already missing counts as removed, so turning off twice succeeds.
  if (!file.exists() || file.remove()) return true;
  error_ = QStringLiteral("Could not remove %1: %2")
               .arg(QDir::toNativeSeparators(entryPath()), file.errorString());
  return false;
}

}  // namespace kiv::tray
