// The command tree: global options, parsing, the environment of a run and the shared exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "output/printer.h"

namespace kiv::cmd {

inline constexpr const char* kVersion = "0.1.0";

// Makes the printer of a run, once the command line is known to be valid.
using PrinterFactory = std::function<std::unique_ptr<output::Printer>(bool jsonMode)>;

// Parses the arguments, runs the command and returns the process exit status.
int Execute(int argc, char** argv);
// The same over a given command table and printer (tests hand in their own).
int ExecuteWith(std::vector<Command> commands, int argc, char** argv,
                const PrinterFactory& newPrinter = output::NewPrinter);

// The options every command accepts, before or after its name (-h/--help aside).
std::vector<FlagSpec> GlobalFlags();

// Prints the version, as `kiv version` and `kiv --version` do; returns kExitOK.
int PrintVersion(output::Printer& out);

// The built-in default server URL and its host name (shown in descriptions and hints).
std::string DefaultServerURL();
std::string ServiceHost();

// Reports that the user is not signed in; returns kExitAuthRequired.
int exitAuthRequired(output::Printer& out);

// Every command of the tree, in the order help lists them.
std::vector<Command> AllCommands();

// Help and usage texts (help.cpp).
std::string RootHelp(const std::vector<Command>& commands);
std::string CommandHelp(const Command& c);
std::string CommandUsage(const Command& c);

// Shell completion scripts (completion.cpp), generated from the same records.
std::string BashCompletion(const std::vector<Command>& commands);
std::string ZshCompletion(const std::vector<Command>& commands);
std::string FishCompletion(const std::vector<Command>& commands);

}  // namespace kiv::cmd
