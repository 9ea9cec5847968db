#include "cmd/root.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>

#include "api/client.h"
#include "cmd/exitcodes.h"
#include "config/store.h"

#ifndef KIV_DEFAULT_SERVER_URL
#define KIV_DEFAULT_SERVER_URL "https://kiv.example.org"
#endif

namespace kiv::cmd {

namespace {

void writeStderr(const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A command-line error: message and usage on standard error, status 1, in every mode.
int frameworkError(const std::string& message, const std::string& usage) {
  writeStderr("Error: " + message + "\n" + usage);
  return kExitFailure;
}

std::string argRuleError(const Command& c, size_t got) {
  auto n = static_cast<size_t>(c.N);
  if (c.Args == ArgRule::Exactly && got != n) {
    return fmt::format("accepts {} arg(s), received {}", n, got);
  }
  if (c.Args == ArgRule::AtMost && got > n) {
    return fmt::format("accepts at most {} arg(s), received {}", n, got);
  }
  return "";
}

// An empty string value counts as not given, so "--email=" never clashes with "--token T".
bool flagGiven(const Command& c, const Invocation& inv, CLI::App& sub, const std::string& name) {
  for (const auto& f : c.Flags) {
    if (f.Name == name && f.Kind == FlagKind::String) return !inv.String(name).empty();
  }
  return sub.get_option("--" + name)->count() > 0;
}

std::string exclusiveGroupError(const Command& c, const Invocation& inv, CLI::App& sub) {
  for (const auto& group : c.ExclusiveGroups) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (flagGiven(c, inv, sub, name)) set.push_back(name);
    }
    if (set.size() > 1) {
      std::sort(set.begin(), set.end());
      return fmt::format(
          "if any flags in the group [{}] are set none of the others can be; [{}] were all set",
          fmt::join(group, " "), fmt::join(set, " "));
    }
  }
  return "";
}

// The first flag given with a value its check refuses, as a command-line error.
std::string flagValueError(const Command& c, const Invocation& inv, CLI::App& sub) {
  for (const auto& f : c.Flags) {
    if (!f.Check || sub.get_option("--" + f.Name)->count() == 0) continue;
    const std::string& value = inv.String(f.Name);
    if (std::string why = f.Check(value); !why.empty()) {
      return fmt::format("invalid argument \"{}\" for \"--{}\" flag: {}", value, f.Name, why);
    }
  }
  return "";
}

// Binds the flag to its value in `inv`; map elements stay where they are, so the framework may
// keep the reference.
void addFlag(CLI::App& app, const FlagSpec& f, Invocation& inv) {
  std::string names = "--" + f.Name;
  if (f.Shorthand != 0) names = std::string("-") + f.Shorthand + "," + names;
  switch (f.Kind) {
    case FlagKind::String:
      // Given twice, the last value wins: a caller may repeat a flag its wrapper already set.
      app.add_option(names, inv.Strings[f.Name], f.Help)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      break;
    case FlagKind::Bool:
      app.add_flag(names, inv.Bools[f.Name], f.Help);
      break;
    case FlagKind::List:
      // Each occurrence adds one value; values are never split at commas.
      app.add_option(names, inv.Lists[f.Name], f.Help)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->expected(1)
          ->allow_extra_args(false);
      break;
  }
}

// One parse of one command line; everything it fills in lives here and dies with it.
struct Tree {
  CLI::App app;
  bool rootHelp = false;
  Invocation global;               // the global flags: --server, --json, --version
  std::vector<std::string> stray;  // a first positional that named no command
  std::vector<Command> commands;
  std::vector<CLI::App*> subs;
  std::deque<Invocation> invocations;
  std::deque<bool> helps;
};

std::unique_ptr<Tree> buildTree(std::vector<Command> commands) {
  auto t = std::make_unique<Tree>();
  t->commands = std::move(commands);
  CLI::App& app = t->app;
  app.name("kiv");
  app.description("Kiv - sync your folder to " + ServiceHost());
  app.set_help_flag();
  app.add_flag("-h,--help", t->rootHelp);
  for (const auto& f : GlobalFlags()) addFlag(app, f, t->global);
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.add_option("command", t->stray)->expected(0, -1);
  size_t n = t->commands.size();
  t->invocations.resize(n);
  t->helps.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    const Command& c = t->commands[i];
    Invocation& inv = t->invocations[i];
    CLI::App* sub = app.add_subcommand(c.Name(), c.Short);
    sub->set_help_flag();
    sub->add_flag("-h,--help", t->helps[i]);
    for (const auto& f : c.Flags) addFlag(*sub, f, inv);
    sub->add_option("args", inv.Args)->expected(0, -1);
    t->subs.push_back(sub);
  }
  return t;
}

// Whether `name` is an option that takes a value: a global one (-s/--server) or a string or
// list flag of the command given so far.
bool takesValue(std::string_view name, const Command* c) {
  auto named = [name](const FlagSpec& f) {
    return "--" + f.Name == name || (f.Shorthand != 0 && name == std::string{'-', f.Shorthand});
  };
  for (const auto& f : GlobalFlags()) {
    if (named(f)) return f.Kind != FlagKind::Bool;
  }
  if (c == nullptr || !name.starts_with("--")) return false;
  for (const auto& f : c->Flags) {
    if ("--" + f.Name == name) return f.Kind != FlagKind::Bool;
  }
  return false;
}

struct Args {
  std::vector<std::string> tokens;    // what the framework parses
  std::vector<std::string> literals;  // the command's arguments after "--"
};

// Puts the command line in a form the framework reads the usual way. "NAME=VALUE" becomes
// "NAME" "VALUE", so that an empty value stays an empty value (the framework would take the
// next argument as the value of "--only="). After the command, "--" ends the options: the
// rest are arguments even when they begin with "-", which the framework refuses for a
// subcommand, so they are handed to the command directly.
Args splitArgs(const std::vector<Command>& commands, int argc, char** argv) {
  Args a;
  const Command* cmd = nullptr;
  bool positional = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view tok = argv[i];
    if (tok == "--") {
      if (cmd != nullptr) {
        a.literals.assign(argv + i + 1, argv + argc);
      } else {  // no command yet: left to the framework as it is
        a.tokens.insert(a.tokens.end(), argv + i, argv + argc);
      }
      break;
    }
    size_t eq = tok.find('=');
    if (tok.starts_with('-') && eq != std::string_view::npos &&
        takesValue(tok.substr(0, eq), cmd)) {
      a.tokens.emplace_back(tok.substr(0, eq));
      a.tokens.emplace_back(tok.substr(eq + 1));
      continue;
    }
    a.tokens.emplace_back(tok);
    if (takesValue(tok, cmd)) {
      if (i + 1 < argc) a.tokens.emplace_back(argv[++i]);
      continue;
    }
    if (tok.starts_with('-') || positional) continue;
    positional = true;
    for (const auto& c : commands) {
      if (c.Name() == tok) cmd = &c;
    }
  }
  return a;
}

int parseFailure(Tree& t, const std::string& message) {
  for (size_t i = 0; i < t.subs.size(); ++i) {
    if (t.subs[i]->parsed()) return frameworkError(message, CommandUsage(t.commands[i]));
  }
  return frameworkError(message, RootHelp(t.commands));
}

}  // namespace

std::vector<FlagSpec> GlobalFlags() {
  return {{"server", 's', "Server URL override", FlagKind::String},
          {"json", 0, "Output as NDJSON (for machine consumption)", FlagKind::Bool},
          {"version", 0, "Print the version and exit", FlagKind::Bool}};
}

std::string DefaultServerURL() { return KIV_DEFAULT_SERVER_URL; }

std::string ServiceHost() {
  std::string url = DefaultServerURL();
  auto scheme = url.find("://");
  if (scheme != std::string::npos) url.erase(0, scheme + 3);
  auto at = url.find('@');
  if (at != std::string::npos && at < url.find('/')) url.erase(0, at + 1);
  return url.substr(0, url.find_first_of(":/?#"));
}

int exitAuthRequired(output::Printer& out) {
  out.Error("Not logged in. Run 'kiv login' first.");
  return kExitAuthRequired;
}

int Execute(int argc, char** argv) { return ExecuteWith(AllCommands(), argc, argv); }

int ExecuteWith(std::vector<Command> commands, int argc, char** argv,
                const PrinterFactory& newPrinter) {
  api::Version = kVersion;
  auto t = buildTree(std::move(commands));
  Args args = splitArgs(t->commands, argc, argv);
  try {
    // The framework reads the arguments from the back.
    std::vector<std::string> reversed(args.tokens.rbegin(), args.tokens.rend());
    t->app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return parseFailure(*t, e.what());
  }
  const bool json = t->global.Bool("json");
  // Anywhere on the line, --version only prints the version: it never runs the command too.
  if (t->global.Bool("version")) return PrintVersion(*newPrinter(json));
  for (size_t i = 0; i < t->subs.size(); ++i) {
    if (!t->subs[i]->parsed()) continue;
    const Command& c = t->commands[i];
    Invocation& inv = t->invocations[i];
    inv.Args.insert(inv.Args.end(), args.literals.begin(), args.literals.end());
    if (t->helps[i] || t->rootHelp) {
      std::cout << CommandHelp(c) << std::flush;
      return kExitOK;
    }
    std::string err = argRuleError(c, inv.Args.size());
    if (err.empty()) err = exclusiveGroupError(c, inv, *t->subs[i]);
    if (err.empty()) err = flagValueError(c, inv, *t->subs[i]);
    if (!err.empty()) return frameworkError(err, CommandUsage(c));
    std::unique_ptr<output::Printer> out = newPrinter(json);
    const char* serverVar = std::getenv("KIV_SERVER");
    Env env{.Out = *out,
            .JSON = json,
            .ServerFlag = t->global.String("server"),
            .ServerVar = serverVar != nullptr ? serverVar : "",
            .ConfigDir = config::ConfigDir()};
    return c.Run(env, inv);
  }
  if (!t->stray.empty()) {
    return frameworkError(fmt::format("unknown command \"{}\" for \"kiv\"", t->stray.front()),
                          RootHelp(t->commands));
  }
  std::cout << RootHelp(t->commands) << std::flush;
  return kExitOK;
}

}  // namespace kiv::cmd
