/*
 * Builds the three manual pages as roff text from the records the programs themselves read: kiv's
 * command table and global flags, the CLI11 options that server::DefineCommandLine defines, and
 * KivTray's tray::commandline record. Each page function appends its sections in a fixed order
 * (header, NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, ENVIRONMENT, FILES, SEE ALSO), and
 * kiv's page adds COMMANDS. Plain text goes through the roff helpers, which escape it. Tags built
 * with Bold and Italic are already roff, so Entry receives them as they are and escapes only the
 * text after them.
 */
#include "manpages.h"

#include <fmt/format.h>

#include <cctype>

#include "app/shell/CommandLine.h"
#include "cmd/exitcodes.h"
#include "cmd/root.h"
#include "roff.h"

namespace kiv::docs {

namespace {

using cmd::Command;
using cmd::FlagKind;
using cmd::FlagSpec;

// The version defaults to the project version. kiv's page passes cmd::kVersion instead.
std::string source(std::string_view program, std::string_view version = KIV_PROJECT_VERSION) {
  return fmt::format("{} {}", program, version);
}

// "-s, --server value" in roff.
std::string flagTag(const FlagSpec& f) {
  std::string tag;
  // For Shorthand 's', Name "server" and a non-Bool kind, the tag is \fB\-s\fR, \fB\-\-server\fR
  // \fIvalue\fR, which renders as "-s, --server value". A Bool flag gets no value word.
  if (f.Shorthand != 0) tag = Bold(std::string{'-', f.Shorthand}) + ", ";
  tag += Bold("--" + f.Name);
  if (f.Kind != FlagKind::Bool) tag += " " + Italic("value");
  return tag;
}

// The help texts name a flag's values themselves (from the same table the command checks).
std::string flagText(const FlagSpec& f) { return f.Help + "."; }

// "sync [folder]" as "kiv sync [folder]" with the command bold and the placeholder in italics.
std::string useLine(const Command& c) {
  // The bold part is "kiv" plus c.Name(). Each blank-separated word of c.Use after its first word
  // follows in italics. "sync [folder]" gives the word "[folder]", marked optional and stripped to
  // "folder", which yields " [\fIfolder\fR]". A Use with no blank gives only the bold name.
  std::string out = Bold("kiv " + c.Name());
  size_t at = c.Use.find(' ');
  while (at != std::string::npos) {
    size_t next = c.Use.find(' ', at + 1);
    // When no blank follows, npos is passed as the length, so the word runs to the end of Use.
    std::string word = c.Use.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    // A word counts as optional only when it begins with '['. Brackets and angle brackets anywhere
    // in it are then dropped.
    bool optional = word.starts_with('[');
    std::erase_if(word, [](char ch) { return ch == '[' || ch == ']' || ch == '<' || ch == '>'; });
    out += optional ? " [" + Italic(word) + "]" : " " + Italic(word);
    at = next;
  }
  return out;
}

// `items` may be any range whose elements have Name and Meaning convertible to string_view. Status
// and environment names are bold; file paths are italic.
std::string entries(const auto& items, bool boldNames) {
  std::string out;
  for (const auto& item : items) {
    std::string_view name = item.Name;
    out += Entry(boldNames ? Bold(name) : Italic(name), item.Meaning);
  }
  return out;
}

// Item is the row type of the tables that KivPage and ServerPage define locally; TrayPage takes
// its rows from the tray record.
struct Item {
  std::string Name, Meaning;
};

}  // namespace

std::string KivPage(const std::vector<Command>& commands) {
  std::string out = TitleHeader("KIV", "1", source("kiv", cmd::kVersion), "User Commands");
  out += Section("NAME") +
         Escape("kiv - keep folders in step with repos on a file-publishing server") + "\n";
  out += Section("SYNOPSIS");
  // The .br request keeps "kiv --version" on its own synopsis line instead of letting it fill into
  // the first.
  out += Bold("kiv") + " [" + Italic("options") + "] " + Italic("command") + " [" +
         Italic("arguments") + "]\n.br\n";
  out += Bold("kiv --version") + "\n";
  out += Section("DESCRIPTION");
  out += Paragraph(
      "kiv binds a folder on this computer to a repo on a Kiv server, shows what changed on "
      "either side, and pushes, pulls and syncs the files. With --json it writes one JSON event "
      "a line (NDJSON) for other programs to read.");
  out += Paragraph(
      "Options may be given before or after the command. A value may follow as the next "
      "argument or after \"=\" (--server=URL); an empty value counts as not given. A flag that "
      "takes one value may be repeated, and the last value wins. \"--\" ends the options, so "
      "kiv discard -- -notes.txt names a file that begins with \"-\".");
  out += Section("OPTIONS");
  out += Paragraph("These options are accepted by every command:");
  // Global flags come from the same table the parser uses. The --help entry after them is written
  // by hand.
  for (const auto& f : cmd::GlobalFlags()) out += Entry(flagTag(f), flagText(f));
  out += Entry(Bold("-h") + ", " + Bold("--help"), "Help for kiv or for the command.");
  out += Section("COMMANDS");
  for (const auto& c : commands) {
    out += Entry(useLine(c), c.Short + ".");
    // The .IP request continues the command entry's indentation for the long text, and Lines keeps
    // each of its line breaks.
    if (!c.Long.empty()) out += ".IP\n" + Lines(c.Long);
    if (c.Flags.empty()) continue;
    // The .RS and .RE requests nest the flag entries one level under their command. They are
    // skipped for a command without flags, which leaves no empty indented block.
    out += ".RS\n";
    for (const auto& f : c.Flags) out += Entry(flagTag(f), flagText(f));
    out += ".RE\n";
  }
  out += Section("EXIT STATUS");
  // The status numbers come from the cmd exit-code constants, so the page follows any change to
  // them.
  const Item statuses[] = {
      {std::to_string(cmd::kExitOK), "Success."},
      {std::to_string(cmd::kExitFailure), "Failure, command-line errors included."},
      {std::to_string(cmd::kExitAuthRequired),
       "Not signed in: no stored token, or the server refused it."},
      {std::to_string(cmd::kExitNetwork), "The server could not be reached."},
      {std::to_string(cmd::kExitInterrupted),
       "Interrupted (SIGINT or SIGTERM) while talking to the server."},
  };
  out += entries(statuses, true);
  out += Section("ENVIRONMENT");
  const Item environment[] = {
      {"KIV_SERVER",
       "The server base URL when --server is not given; it comes before the "
       "configuration file's server_url. When neither is set, kiv uses " +
           cmd::DefaultServerURL() + "."},
      {"XDG_CONFIG_HOME", "The directory of kiv's configuration (default ~/.config)."},
      {"HOME", "Used for the configuration directory when XDG_CONFIG_HOME is not set."},
  };
  out += entries(environment, true);
  out += Section("FILES");
  const Item files[] = {
      {"$XDG_CONFIG_HOME/kiv/auth_token", "The sign-in token (mode 0600)."},
      {"$XDG_CONFIG_HOME/kiv/config.json",
       "The configuration: server_url, the e-mail address and the last folder used."},
      {"FOLDER/.kiv/",
       "A bound folder's binding (config), the state of the last sync (index) and the "
       "temporary files of downloads under way (tmp)."},
  };
  out += entries(files, false);
  out += Section("SEE ALSO");
  out += Bold("KivTray") + "(1), " + Bold("kiv-server") + "(8)\n";
  return out;
}

std::string ServerPage(const CLI::App& app) {
  std::string out = TitleHeader("KIV-SERVER", "8", source("kiv-server"), "System Administration");
  out +=
      Section("NAME") + Escape("kiv-server - a self-hostable server for the Kiv HTTP API") + "\n";
  out += Section("SYNOPSIS") + Bold(app.get_name()) + " [" + Italic("options") + "]\n";
  out += Section("DESCRIPTION");
  out += Paragraph(
      "kiv-server serves the HTTP API that kiv and KivTray use: magic-link sign-in, repos, and "
      "the files of each repo. It keeps its database and the file contents in the data "
      "directory, prints \"Listening on URL\" once it accepts connections, and stops cleanly "
      "on SIGINT or SIGTERM.");
  out += Paragraph(
      "Sign-in links are not sent by e-mail: each one is appended to outbox.log in the data "
      "directory and printed on standard output.");
  out += Section("OPTIONS");
  // Every option CLI11 holds is listed, --help included. Short names come first, then long names,
  // joined by ", ". An option expecting at least one item gets the value placeholder. The
  // description's first letter is raised and any default appended, so "port to listen on" with
  // default D becomes "Port to listen on (default D).".
  for (const CLI::Option* opt : app.get_options()) {
    std::string tag;
    for (const auto& s : opt->get_snames()) tag += (tag.empty() ? "" : ", ") + Bold("-" + s);
    for (const auto& l : opt->get_lnames()) tag += (tag.empty() ? "" : ", ") + Bold("--" + l);
    if (opt->get_items_expected_max() > 0) tag += " " + Italic("value");
    std::string text = opt->get_description();
    if (!text.empty())
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!opt->get_default_str().empty()) text += " (default " + opt->get_default_str() + ")";
    out += Entry(tag, text + ".");
  }
  out += Section("EXIT STATUS");
  const Item statuses[] = {
      {"0", "Stopped by SIGINT or SIGTERM, or --help."},
      {"1", "The server could not start or stopped on an error."},
      {"2", "A command-line error."},
  };
  out += entries(statuses, true);
  out += Section("ENVIRONMENT");
  out += Paragraph(
      "kiv-server reads no environment variables. KIV_SERVER is read by the clients, kiv and "
      "KivTray, to find the server.");
  out += Section("FILES");
  const Item files[] = {
      {"DATA/kiv.db", "The database: users, sign-in tokens, repos and file lists (SQLite)."},
      {"DATA/blobs/", "The file contents, one file per SHA-256."},
      {"DATA/outbox.log", "The sign-in links, one a line."},
  };
  out += entries(files, false);
  out += Section("SEE ALSO");
  out += Bold("kiv") + "(1), " + Bold("KivTray") + "(1)\n";
  return out;
}

std::string TrayPage() {
  namespace line = tray::commandline;
  // Every part of this page comes from tray::commandline. The synopsis is escaped but not set in
  // bold, unlike the program name.
  std::string out = TitleHeader("KIVTRAY", "1", source(line::kProgram), "User Commands");
  out += Section("NAME") +
         Escape(std::string(line::kProgram) + " - " + std::string(line::kSummary)) + "\n";
  out += Section("SYNOPSIS") + Bold(line::kProgram) + " " + Escape(line::kSynopsis) + "\n";
  out += Section("DESCRIPTION");
  for (std::string_view p : line::kDescription) out += Paragraph(p);
  out += Section("OPTIONS");
  out += Paragraph("KivTray takes no options. An argument is a link:");
  out += entries(line::kArguments, true);
  out += Section("EXIT STATUS") + entries(line::kExitStatus, true);
  out += Section("ENVIRONMENT") + entries(line::kEnvironment, true);
  out += Section("FILES") + entries(line::kFiles, false);
  out += Section("SEE ALSO");
  out += Bold("kiv") + "(1), " + Bold("kiv-server") + "(8)\n";
  return out;
}

}  // namespace kiv::docs
