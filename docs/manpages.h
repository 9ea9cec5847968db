// The manual pages kiv(1), kiv-server(8) and KivTray(1), generated from the records the programs
// themselves use: kiv's command table, kiv-server's option definitions and KivTray's command
// line record.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace kiv::docs {

std::string KivPage(const std::vector<cmd::Command>& commands);
// `app` carries kiv-server's options (server::DefineCommandLine).
std::string ServerPage(const CLI::App& app);
std::string TrayPage();

}  // namespace kiv::docs
