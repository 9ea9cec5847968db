// KivTray: the status-bar icon and its popover.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include "app/shell/AppDelegate.h"
#include "app/shell/CommandLine.h"
#include "app/shell/SingleInstance.h"
#include "bridge/CLIRunner.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  namespace line = kiv::tray::commandline;
  QApplication::setOrganizationName(
      QString::fromUtf8(line::kOrganization.data(), qsizetype(line::kOrganization.size())));
  QApplication::setApplicationName(
      QString::fromUtf8(line::kProgram.data(), qsizetype(line::kProgram.size())));
  // Desktops match the windows to the installed entry of this name, for its icon and name.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.kiv.KivTray"));
  // The popover and the windows come and go; only "Quit Kiv" ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  // Links arrive as arguments (the desktop file passes the clicked kiv:// link). A launch
  // without any shows the running tray's popover.
  QStringList links = QApplication::arguments().mid(1);
  kiv::tray::SingleInstance instance(kiv::tray::defaultInstanceName());
  if (instance.handOver(links)) return 0;

  kiv::tray::AppDelegate delegate;
  delegate.serve(instance);
  delegate.launch(QSystemTrayIcon::isSystemTrayAvailable());
  for (const QString& link : links) delegate.handleLink(link);
  int status = app.exec();
  // Runs still in flight continue on the application object: let them end while it exists.
  kiv::tray::CLIRunner::threadPool()->waitForDone();
  QCoreApplication::processEvents();
  return status;
}
