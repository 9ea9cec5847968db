// GoogleTest main for the desktop tests: a throw-away HOME and temporary directory, a private X
// display (without a system tray until a test starts one), and a QApplication on the xcb
// platform. Where the desktop cannot come up, the tests skip and say why.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QThreadPool>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/desktop_test/DesktopSession.h"
#include "bridge/CLIRunner.h"
#include "support/files.h"

namespace kiv::tray::testing {
std::string& desktopSkipReason() {
  static std::string reason;
  return reason;
}
DesktopSession*& desktopSession() {
  static DesktopSession* session = nullptr;
  return session;
}
}  // namespace kiv::tray::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  namespace fs = std::filesystem;
  // Made before HOME and TMPDIR change, and removed only after the session is gone.
  std::optional<kiv::testsupport::TempDir> tmp;
  try {
    tmp.emplace("kiv-desktop");
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::string& root = tmp->path();
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/tmp");
  // Nothing of the user's own session may leak in: settings, tokens, the single-instance
  // socket (under TMPDIR) and the session bus all stay private to the run.
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "KIV_SERVER"}) {
    unsetenv(name);
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The tray finds kiv on PATH, as it would once installed.
  const char* path = getenv("PATH");
  setenv("PATH", (std::string(KIV_BINARY_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  int result = 0;
  {
    auto session = std::make_unique<kiv::tray::testing::DesktopSession>();
    // The tests that want a system tray start it themselves.
    if (!session->start(root, kiv::tray::testing::DesktopSession::Tray::None)) {
      kiv::tray::testing::desktopSkipReason() = session->skipReason();
      result = RUN_ALL_TESTS();
    } else {
      kiv::tray::testing::desktopSession() = session.get();
      QApplication app(argc, argv);
      QApplication::setQuitOnLastWindowClosed(false);
      result = RUN_ALL_TESTS();
      // Runs still in flight continue on the application object: let them end while it exists.
      kiv::tray::CLIRunner::threadPool()->waitForDone();
      QCoreApplication::processEvents();
      kiv::tray::testing::desktopSession() = nullptr;
    }
  }
  return result;
}
