// GoogleTest main for the tray's tests: a QCoreApplication for event loops, timers and child
// processes.
#include <QCoreApplication>

#include "testing/TestMain.h"

int main(int argc, char** argv) {
  return kiv::tray::testing::runTestsWith<QCoreApplication>(argc, argv);
}
