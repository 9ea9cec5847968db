// Help and usage texts of the command tree.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cmd/exitcodes.h"
#include "cmd/root.h"

namespace kiv::cmd {

namespace {

// One row of a flag table: the names column and the help column.
struct FlagLine {
  std::string names, help;
};

std::string flagNames(const FlagSpec& f) {
  // Flags without a shorthand are indented four spaces so their long names line up with those that
  // have one, as in "-r, --repo" and "    --name".
  std::string s = f.Shorthand != 0 ? fmt::format("-{}, --{}", f.Shorthand, f.Name)
                                   : fmt::format("    --{}", f.Name);
  // String flags carry the word string and List flags stringArray after the names; Bool flags take
  // no value word.
  if (f.Kind == FlagKind::String) s += " string";
  if (f.Kind == FlagKind::List) s += " stringArray";
  return s;
}

std::string flagBlock(const std::string& title, const std::vector<FlagSpec>& flags,
                      const std::string& helpFor) {
  std::vector<FlagLine> lines;
  for (const auto& f : flags) lines.push_back({flagNames(f), f.Help});
  // A non-empty helpFor adds the help flag's own row; the global block passes "" and so omits it.
  if (!helpFor.empty()) lines.push_back({"-h, --help", "help for " + helpFor});
  // With no rows the whole block, title included, is left out.
  if (lines.empty()) return "";
  size_t width = 0;
  // Every names cell is padded to the longest one, so the help texts start in one column three
  // spaces after it.
  for (const auto& l : lines) width = std::max(width, l.names.size());
  std::string out = title + ":\n";
  for (const auto& l : lines) out += fmt::format("  {:<{}}   {}\n", l.names, width, l.help);
  return out;
}

std::string usageBody(const Command& c) {
  std::string out = fmt::format("Usage:\n  kiv {} [flags]\n\n", c.Use);
  out += flagBlock("Flags", c.Flags, c.Name());
  out += "\n" + flagBlock("Global Flags", GlobalFlags(), "");
  return out;
}

}  // namespace

std::string CommandUsage(const Command& c) { return usageBody(c); }

std::string CommandHelp(const Command& c) {
  std::string out = c.Short + "\n\n";
  if (!c.Long.empty()) out += c.Long + "\n\n";
  return out + usageBody(c);
}

std::string RootHelp(const std::vector<Command>& commands) {
  std::string out =
      fmt::format("Kiv - sync your folder to {}\n\nUsage:\n  kiv [command]\n\n", ServiceHost());
  size_t width = 0;
  // Command names are padded to the longest so their short descriptions line up.
  for (const auto& c : commands) width = std::max(width, c.Name().size());
  out += "Available Commands:\n";
  for (const auto& c : commands) out += fmt::format("  {:<{}}  {}\n", c.Name(), width, c.Short);
  out += "\n" + flagBlock("Flags", GlobalFlags(), "kiv");
  out += "\nUse \"kiv [command] --help\" for more information about a command.\n";
  return out;
}

Command HelpCommand() {
  return Command{
      .Use = "help [command]",
      .Short = "Help about any command",
      .Run =
          [](const Env&, const Invocation& inv) {
            const std::vector<std::string>& args = inv.Args;
            auto all = AllCommands();
            for (const auto& c : all) {
              // Only the first argument is looked up; an unknown name prints a notice and then the
              // root help, still exiting OK.
              if (!args.empty() && c.Name() == args[0]) {
                std::cout << CommandHelp(c) << std::flush;
                return kExitOK;
              }
            }
            if (!args.empty()) std::cout << "Unknown help topic \"" << args[0] << "\".\n";
            std::cout << RootHelp(all) << std::flush;
            return kExitOK;
          },
  };
}

}  // namespace kiv::cmd
