/*
 * Mail appends one sign-in line per call to DATA/outbox.log and then echoes the app link through
 * Print. Both take outputMu_, so file appends and standard-output lines from concurrent threads
 * come out whole.
 */
#include "server/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "server/store.h"

namespace kiv::server {

Status App::Mail(const std::string& email, const std::string& token) {
  // The address was validated: it holds no spaces or line breaks that could forge a line.
  std::string line = NowISO() + " to=" + email + " link=kiv://verify?token=" + token +
                     " web=" + publicURL_ + "/verify?token=" + token;
  std::string path = opts_.DataDir + "/outbox.log";
  {
    // Scoped so the lock is released before Print, which locks the same non-recursive mutex;
    // calling it inside the scope would deadlock.
    std::lock_guard lock(outputMu_);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
    auto st = WriteAll(fd, line + "\n", path);
    // Closed before the write status is checked, so a failed write does not leak the descriptor.
    close(fd);
    if (!st) return st;
  }
  Print("Sign-in link for " + email + ": kiv://verify?token=" + token);
  return {};
}

void App::Print(const std::string& line) {
  std::lock_guard lock(outputMu_);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace kiv::server
