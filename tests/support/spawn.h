// Starting the test programs' helper servers (PostgreSQL, Swift): a child with its output in a
// log file, and a free loopback port for it to listen on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::testsupport {

// Runs `args` (args[0] an absolute path) with standard input from /dev/null and standard output
// and error appended to `log`; returns the process ID.
Result<pid_t> SpawnLogged(const std::vector<std::string>& args, const std::string& log);

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
int FreeLoopbackPort();

}  // namespace kiv::testsupport
