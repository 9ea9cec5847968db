// How a command describes itself to the command tree, and what each run of it is handed. Each
// command source offers one function returning its Command; root.cpp lists them in one table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/env.h"

namespace kiv::cmd {

enum class ArgRule { Any, Exactly, AtMost };

// Bool: given or not. String: one value, the last one given wins. List: one value per
// occurrence.
enum class FlagKind { Bool, String, List };

struct FlagSpec {
  std::string Name;    // long name without dashes
  char Shorthand = 0;  // 0 when the flag has none
  std::string Help;
  FlagKind Kind = FlagKind::Bool;
  // For a String flag: "" when the given value is acceptable, else why not. Checked before the
  // command runs, so that a bad value is a command-line error.
  std::function<std::string(const std::string&)> Check;
  // For a String flag with a fixed set of values: those values, offered by shell completion and
  // listed in the manual.
  std::vector<std::string> Values;
};

// One run's command line: the command's arguments and its flag values. Every run gets a fresh
// one, so nothing of an earlier run in the same process shows through.
struct Invocation {
  std::vector<std::string> Args;
  std::map<std::string, bool> Bools;
  std::map<std::string, std::string> Strings;
  std::map<std::string, std::vector<std::string>> Lists;

  // The value of a declared flag; false, "" or empty when it was not given.
  bool Bool(const std::string& name) const;
  const std::string& String(const std::string& name) const;
  const std::vector<std::string>& List(const std::string& name) const;
};

struct Command {
  std::string Use;  // "status [folder]"
  std::string Short;
  std::string Long;  // more about the command, for its help and the manual; may be empty
  ArgRule Args = ArgRule::Any;
  int N = 0;  // the count for Exactly / AtMost
  std::vector<FlagSpec> Flags;
  // Flags of one group may not be given together.
  std::vector<std::vector<std::string>> ExclusiveGroups;
  // When the argument is one of a fixed set of words: those words, for completion and the manual.
  std::vector<std::string> ArgValues;
  // Runs after parsing and validation; returns the process exit status.
  std::function<int(const Env& env, const Invocation& inv)> Run;

  std::string Name() const { return Use.substr(0, Use.find(' ')); }
};

}  // namespace kiv::cmd
