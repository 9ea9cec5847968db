// kiv-server's command line, defined once: the program parses it and the manual page is
// generated from it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "server/app.h"

namespace kiv::server {

// What the command line fills in; Listen and QuotaBytes are checked and moved into Opts after
// parsing.
struct CommandLine {
  Options Opts;
  std::string Listen = "127.0.0.1:8787";
  int64_t QuotaBytes = 0;
};

// Names `app` and declares every option on it, bound to `into`.
void DefineCommandLine(CLI::App& app, CommandLine& into);

}  // namespace kiv::server
