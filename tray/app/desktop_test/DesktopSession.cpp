/*
 * Brings up a private X display for desktop tests, with trayer as a system tray when wanted. Each
 * tool runs as a child process whose output goes to a log under the work directory. start checks
 * for the four tools. startDisplay then tries up to eight display numbers; before each Xvfb start
 * it adds a fresh cookie with xauth, and it sets DISPLAY and XAUTHORITY only when Xvfb reports
 * back the number it was asked for. The destructor stops trayer and then Xvfb, and xdotool,
 * clickAt and typeText send input through that display.
 */
#include "app/desktop_test/DesktopSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

// Children get this process's environment, which includes DISPLAY and XAUTHORITY once startDisplay
// has set them.
extern char** environ;

namespace kiv::tray::testing {
namespace {

// Starts `argv` with its output appended to `logPath`; descriptors opened without close-on-exec
// stay open in the child. Returns the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers point into argv's strings, which outlive the posix_spawnp call; the const_cast
  // only fits posix_spawnp's char* parameter type.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH, so bare names such as Xvfb work.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int runAndWait(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = spawn(argv, logPath);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, or one that could not be spawned, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 50 polls 20 ms apart give about one second after SIGTERM before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string randomCookie() {
  // 16 random bytes become 32 hex digits, the cookie that xauth stores for the display.
  std::array<unsigned char, 16> bytes{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : bytes) {
    char pair[3];
    // %02x keeps a leading zero, so every byte gives exactly two digits; for example, byte 10
    // gives "0a".
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the last 600 characters, after "...", so skip reasons stay short; a file that cannot be
  // read gives an empty string.
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text;
}

// Reads the display number Xvfb writes once it accepts clients; -1 when it exits or stays
// silent.
int readDisplayNumber(int fd, pid_t xvfb) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling in 100 ms slices lets an Xvfb that exits without writing be noticed within about 100
    // ms rather than at the 15 s deadline.
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready > 0) {
      char buf[16];
      ssize_t n = read(fd, buf, sizeof buf);
      // 0 means end of file: the only remaining write end is Xvfb's, so Xvfb has exited or closed
      // it.
      if (n <= 0) return -1;
      number.append(buf, static_cast<size_t>(n));
      // Reads until a newline; atoi stops there, so "121\n" gives 121.
      if (number.find('\n') != std::string::npos) return std::atoi(number.c_str());
    }
    if (waitpid(xvfb, nullptr, WNOHANG) == xvfb) return -1;
  }
  return -1;
}

}  // namespace

DesktopSession::~DesktopSession() {
  stop(trayer_);
  stop(xvfb_);
}

bool DesktopSession::start(const std::string& workDir, Tray tray) {
  for (const char* tool : {"Xvfb", "xauth", "trayer", "xdotool"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      skipReason_ = std::string(tool) +
                    " is not installed (scripts/setup.sh installs xvfb, xauth, trayer and xdotool)";
      return false;
    }
  }
  workDir_ = workDir;
  if (!startDisplay(workDir)) return false;
  if (tray == Tray::Docked && !startTray()) {
    skipReason_ = "trayer could not start";
    return false;
  }
  return true;
}

bool DesktopSession::startTray() {
  // Does nothing if trayer is already running, so every tray test's setup can call it.
  if (trayer_ > 0) return true;
  // Docks at the top right with a height of 28 pixels, which is where the tray test expects the
  // icon, to the right of x 640.
  trayer_ = spawn(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
       "--transparent", "false", "--tint", "0xdcdcdc", "--SetDockType", "true", "--expand", "true"},
      workDir_ + "/trayer.log");
  return trayer_ > 0;
}

bool DesktopSession::startDisplay(const std::string& workDir) {
  const std::string authPath = workDir + "/Xauthority";
  const std::string log = workDir + "/xvfb.log";
  const std::string cookie = randomCookie();
  // Parallel runs race for free display numbers; a taken one makes Xvfb exit, and the next is
  // tried.
  const int first = 120 + static_cast<int>(getpid() % 500);
  for (int display = first; display < first + 8; ++display) {
    const std::string name = ":" + std::to_string(display);
    // A lock file marks a display as taken, so that number is skipped without starting Xvfb.
    if (access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) continue;
    const std::string xauthLog = workDir + "/xauth.log";
    // The cookie goes into the auth file under this display's name before Xvfb starts with that
    // file as -auth.
    if (runAndWait({"xauth", "-q", "-f", authPath, "add", name, ".", cookie}, xauthLog) != 0) {
      skipReason_ = "xauth failed: " + tail(xauthLog);
      return false;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) break;
    // Only the read end is close-on-exec: Xvfb inherits the write end, whose number -displayfd
    // passes on, but must not keep the read end open.
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    xvfb_ = spawn({"Xvfb", name, "-auth", authPath, "-nolisten", "tcp", "-noreset", "-screen", "0",
                   "1280x800x24", "-displayfd", std::to_string(pipeFds[1])},
                  log);
    // The parent closes its write end at once so that a read sees end of file once Xvfb is gone.
    close(pipeFds[1]);
    const int ready = xvfb_ > 0 ? readDisplayNumber(pipeFds[0], xvfb_) : -1;
    close(pipeFds[0]);
    // A different or missing number means this Xvfb did not take the requested display; it is
    // stopped and the next number is tried.
    if (ready == display) {
      setenv("DISPLAY", name.c_str(), 1);
      setenv("XAUTHORITY", authPath.c_str(), 1);
      return true;
    }
    stop(xvfb_);
  }
  // Reached after eight numbers or a failed pipe; the tail of the Xvfb log explains the skip.
  skipReason_ = "Xvfb could not start: " + tail(log);
  return false;
}

bool xdotool(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), args);
  // Waits up to ten seconds; a crash, a timeout or a nonzero exit code all count as failure.
  return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

bool clickAt(QPoint global) {
  // One xdotool run moves the pointer and then presses and releases button 1.
  return xdotool({QStringLiteral("mousemove"), QString::number(global.x()),
                  QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")});
}

bool typeText(const QString& text) {
  return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

}  // namespace kiv::tray::testing
