// GoogleTest main for the tray's tests: a QCoreApplication for event loops, timers and child
// processes, and QStandardPaths in test mode so nothing touches the user's own files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QThreadPool>

#include "bridge/CLIRunner.h"

int main(int argc, char** argv) {
  // Nothing here opens a window; should a test ever load a platform plugin or the scene graph,
  // it stays headless however the binary is started.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  testing::InitGoogleTest(&argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication app(argc, argv);
  int result = RUN_ALL_TESTS();
  // Runs still in flight continue on the application object: let them end while it exists.
  kiv::tray::CLIRunner::threadPool()->waitForDone();
  QCoreApplication::processEvents();
  return result;
}
