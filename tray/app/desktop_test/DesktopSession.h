// A private X desktop for the tray's desktop tests: Xvfb on a free display, guarded by its own
// cookie, with trayer as the system tray where a test wants one, and xdotool to move the pointer,
// click and type through the X server the way a user would.
#pragma once

#include <sys/types.h>

#include <QPoint>
#include <QString>
#include <QStringList>
#include <string>

namespace kiv::tray::testing {

class DesktopSession {
 public:
  DesktopSession() = default;
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  enum class Tray { Docked, None };

  // Starts Xvfb (its files under `workDir`) and, unless `tray` is None, trayer, and points
  // DISPLAY and XAUTHORITY at them. False, with skipReason() saying why, when the desktop cannot
  // come up here.
  bool start(const std::string& workDir, Tray tray = Tray::Docked);
  const std::string& skipReason() const { return skipReason_; }

  // Starts trayer on the running display, for the tests that want a system tray; true once it
  // runs (or already did).
  bool startTray();
  bool hasTray() const { return trayer_ > 0; }

 private:
  bool startDisplay(const std::string& workDir);

  std::string workDir_;
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::string skipReason_;
};

// Set by the test main: why the desktop tests skip here, "" when the desktop is up.
std::string& desktopSkipReason();
// Set by the test main: the running desktop, nullptr when it did not come up.
DesktopSession*& desktopSession();

// Runs xdotool with `args` on the session's display; false when it fails.
bool xdotool(const QStringList& args);
// A left click at a global position, as a pointer move and a button press and release.
bool clickAt(QPoint global);
// Types `text` into the window that has the keyboard focus.
bool typeText(const QString& text);

}  // namespace kiv::tray::testing
