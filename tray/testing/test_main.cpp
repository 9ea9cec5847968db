// GoogleTest main for the tray's tests: a QCoreApplication for event loops, timers and child
// processes, and QStandardPaths in test mode so nothing touches the user's own files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
