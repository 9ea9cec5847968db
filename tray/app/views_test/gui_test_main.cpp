// GoogleTest main for the view tests: a QApplication on the offscreen platform with the software
// renderer, so the views render without a display (test discovery included).
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <QThreadPool>

#include "bridge/CLIRunner.h"

// Under LeakSanitizer: Qt Quick's software renderer keeps its images and textures until the
// process ends; those allocations belong to Qt, not to the tray.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Gui.so\nleak:libQt6Quick.so\nleak:libQt6Qml.so\n";
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  testing::InitGoogleTest(&argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  int result = RUN_ALL_TESTS();
  // Runs still in flight continue on the application object: let them end while it exists.
  kiv::tray::CLIRunner::threadPool()->waitForDone();
  QCoreApplication::processEvents();
  return result;
}
