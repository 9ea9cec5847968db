// Runs a program as a child process with captured output, for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace kiv::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set (or with an empty value: set empty)
  std::vector<std::string> unsetEnv;
  std::string stdinText;
  std::string cwd;
  // When set, this signal is sent to the child after `signalAfterMs` milliseconds.
  int signal = 0;
  int signalAfterMs = 0;
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the built kiv with the given arguments.
RunResult RunKiv(const std::vector<std::string>& args, const RunOptions& opts = {});

using testsupport::TempDir;

}  // namespace kiv::e2e
