// The command tree: global options, server URL resolution and the shared exits.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"
#include "output/printer.h"

namespace kiv::cmd {

inline constexpr const char* kVersion = "0.1.0";

// Parses the arguments, runs the command and returns the process exit status.
int Execute(int argc, char** argv);
// The same over a given command table (tests hand in their own commands).
int ExecuteWith(std::vector<Command> commands, int argc, char** argv);

// The server base URL for this run: --server, KIV_SERVER, the user configuration's
// server_url, then the built-in default. The first non-empty value wins.
std::string ResolveServerURL();

// The built-in default server URL and its host name (shown in descriptions and hints).
std::string DefaultServerURL();
std::string ServiceHost();

// Reports that the user is not signed in; returns kExitAuthRequired.
int exitAuthRequired();

// The process's printer, created after the command line was validated.
output::Printer& printer();
bool jsonOutput();

// Every command of the tree, in the order help lists them.
std::vector<Command> AllCommands();

// Help and usage texts (help.cpp).
std::string RootHelp(const std::vector<Command>& commands);
std::string CommandHelp(const Command& c);
std::string CommandUsage(const Command& c);
std::string BashCompletion(const std::vector<Command>& commands);

}  // namespace kiv::cmd
