// The body of the tray's GoogleTest mains: Qt kept headless (the offscreen platform and the
// software renderer, so views render without a display and nothing opens a window however the
// binary is started), QStandardPaths in test mode so nothing touches the user's own files, and
// the tests run with an application object of type App.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QThreadPool>

#include "bridge/CLIRunner.h"

namespace kiv::tray::testing {

template <class App>
int runTestsWith(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  ::testing::InitGoogleTest(&argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  App app(argc, argv);
  int result = RUN_ALL_TESTS();
  // Runs still in flight continue on the application object: let them end while it exists.
  kiv::tray::CLIRunner::threadPool()->waitForDone();
  QCoreApplication::processEvents();
  return result;
}

}  // namespace kiv::tray::testing
