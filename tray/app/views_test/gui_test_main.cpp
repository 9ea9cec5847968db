// GoogleTest main for the view tests: a QApplication on the offscreen platform with the software
// renderer, so the views render without a display (test discovery included).
#include <QApplication>

#include "testing/TestMain.h"

// Under LeakSanitizer: Qt Quick's software renderer keeps its images and textures until the
// process ends; those allocations belong to Qt, not to the tray.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Gui.so\nleak:libQt6Quick.so\nleak:libQt6Qml.so\n";
}

int main(int argc, char** argv) {
  return kiv::tray::testing::runTestsWith<QApplication>(argc, argv);
}
