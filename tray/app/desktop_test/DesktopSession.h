// A private X desktop for the tray's desktop tests: Xvfb on a free display, guarded by its own
// cookie, with trayer as the system tray, and xdotool to move the pointer, click and type through
// the X server the way a user would.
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

  // Starts Xvfb (its files under `workDir`) and trayer, and points DISPLAY and XAUTHORITY at
  // them. False, with skipReason() saying why, when the desktop cannot come up here.
  bool start(const std::string& workDir);
  const std::string& skipReason() const { return skipReason_; }

 private:
  bool startDisplay(const std::string& workDir);

  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::string skipReason_;
};

// Set by the test main: why the desktop tests skip here, "" when the desktop is up.
std::string& desktopSkipReason();

// Runs xdotool with `args` on the session's display; false when it fails.
bool xdotool(const QStringList& args);
// A left click at a global position, as a pointer move and a button press and release.
bool clickAt(QPoint global);
// Types `text` into the window that has the keyboard focus.
bool typeText(const QString& text);

}  // namespace kiv::tray::testing
