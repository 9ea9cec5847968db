// How a command describes itself to the command tree. Each command source offers one
// function returning its Command; root.cpp lists them in one table.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kiv::cmd {

enum class ArgRule { Any, Exactly, AtMost };

struct FlagSpec {
  std::string Name;    // long name without dashes
  char Shorthand = 0;  // 0 when the flag has none
  std::string Help;
  std::variant<std::string*, bool*, std::vector<std::string>*> Target;
};

struct Command {
  std::string Use;  // "status [folder]"
  std::string Short;
  ArgRule Args = ArgRule::Any;
  int N = 0;  // the count for Exactly / AtMost
  std::vector<FlagSpec> Flags;
  // Flags of one group may not be given together.
  std::vector<std::vector<std::string>> ExclusiveGroups;
  // Runs after parsing and validation; returns the process exit status.
  std::function<int(const std::vector<std::string>& args)> Run;

  std::string Name() const { return Use.substr(0, Use.find(' ')); }
};

}  // namespace kiv::cmd
