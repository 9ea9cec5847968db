// A scripted stand-in for kiv in the tray's tests: prints what its script says, in the writes it
// says, and exits with the status it says.
//
// Environment:
//   FAKE_KIV_SCRIPT  the script to follow; or
//   FAKE_KIV_DIR     a directory: each run appends its working directory and arguments to
//                    calls.log and follows COMMAND.N.script (N counts the runs of COMMAND from
//                    1), else COMMAND.script, else default.script; without any, it exits 0.
//                    COMMAND is the first argument that is not an option ("--server URL" skipped).
// Script lines:
//   out TEXT       TEXT and a line feed on standard output, in one write
//   raw TEXT       TEXT on standard output as is, in one write
//   err TEXT       TEXT and a line feed on standard error
//   errfill N      N bytes on standard error
//   sleep MS       pause
//   waitfile PATH  wait until PATH exists
//   exit CODE      end with that status (the end of the script ends with 0)
// TEXT understands \n, \r, \t, \\ and \xHH.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(90);
    done += static_cast<size_t>(n);
  }
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (char c = text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string commandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--server") {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] != '-') return arg;
  }
  return "default";
}

// How many runs of `command` there have been, this one included.
int countRun(const std::string& dir, const std::string& command) {
  int fd = ::open((dir + "/" + command + ".count").c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return 1;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  int count = (n > 0 ? std::atoi(buf) : 0) + 1;
  std::string text = std::to_string(count);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) count = 1;
  ::close(fd);  // releases the lock
  return count;
}

void logCall(const std::string& dir, int argc, char** argv) {
  char cwd[4096] = {};
  std::string record = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  for (int i = 1; i < argc; ++i) record += std::string("\x1f") + argv[i];
  record += "\x1e\n";
  int fd = ::open((dir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  writeAll(fd, record);
  ::close(fd);
}

std::string pickScript(int argc, char** argv) {
  if (const char* script = std::getenv("FAKE_KIV_SCRIPT")) return script;
  const char* dirEnv = std::getenv("FAKE_KIV_DIR");
  if (!dirEnv) return "";
  std::string dir = dirEnv;
  logCall(dir, argc, argv);
  std::string command = commandWord(argc, argv);
  int run = countRun(dir, command);
  for (std::string name : {command + "." + std::to_string(run) + ".script", command + ".script",
                           std::string("default.script")}) {
    if (::access((dir + "/" + name).c_str(), R_OK) == 0) return dir + "/" + name;
  }
  return "";
}

void waitForFile(const std::string& path) {
  while (::access(path.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int follow(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out") {
      writeAll(1, unescape(rest) + "\n");
    } else if (verb == "raw") {
      writeAll(1, unescape(rest));
    } else if (verb == "err") {
      writeAll(2, unescape(rest) + "\n");
    } else if (verb == "errfill") {
      writeAll(2, std::string(std::stoul(rest), 'e'));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "waitfile") {
      waitForFile(rest);
    } else if (verb == "exit") {
      return std::stoi(rest);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script = pickScript(argc, argv);
  if (script.empty()) return 0;
  return follow(script);
}
