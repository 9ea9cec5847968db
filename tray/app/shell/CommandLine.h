// KivTray's command line and what the program touches, in one place: main() names the
// application by it, and the manual page KivTray(1) is generated from it. Plain C++, so the
// page's generator needs no Qt.
#pragma once

#include <string_view>

namespace kiv::tray::commandline {

// One entry of a manual-page list: a term and what it means. Arguments, exit status, environment
// and files all use it.
struct Item {
  std::string_view Name, Meaning;
};

// QSettings keeps the preferences under $XDG_CONFIG_HOME/<organisation>/<program>.conf.
inline constexpr std::string_view kOrganization = "Kiv";
// Together with kOrganization it names the settings file, giving the Kiv/KivTray.conf that kFiles
// lists.
inline constexpr std::string_view kProgram = "KivTray";
// The one optional argument, written in brackets as in a usage line.
inline constexpr std::string_view kSynopsis = "[kiv://link]";
inline constexpr std::string_view kSummary =
    "menu-bar application that keeps folders in step with Kiv repos";

// Each string is a paragraph of the description, in order.
inline constexpr std::string_view kDescription[] = {
    "KivTray shows an icon in the desktop's status area. Its menu lists the repos added to it "
    "with the state of each bound folder; it watches those folders and syncs them shortly after "
    "they change, and signs in with the link of the sign-in e-mail.",
    "KivTray runs every server action through kiv --json: signing in, "
    "listing repos, binding folders, status, push, pull and sync. It runs the kiv installed "
    "beside it, else /usr/local/bin/kiv, else the first kiv on PATH. The server base URL is "
    "KIV_SERVER when set, else the built-in default.",
    "Only one KivTray runs per user. Started again, it hands its link, if any, to the running "
    "one, or shows that one's menu, and exits.",
};

// Only the verify link has an effect; any other argument is ignored.
inline constexpr Item kArguments[] = {
    {"kiv://verify?token=TOKEN",
     "The link of the sign-in e-mail: KivTray signs in with its token. The desktop file "
     "registers KivTray for kiv:// links, so clicking the link starts it or hands the link to "
     "the running one. Other arguments are ignored."},
};

// Zero is listed both for a quit and for a launch that handed its arguments over and exited.
inline constexpr Item kExitStatus[] = {
    {"0", "The user quit KivTray, or the arguments went to the KivTray already running."},
};

// Variables that change where KivTray looks for kiv, the server and its settings.
inline constexpr Item kEnvironment[] = {
    {"KIV_SERVER",
     "The server base URL passed to every kiv run; when empty or unset, the "
     "built-in default."},
    {"PATH",
     "Where kiv is looked for when it is not beside KivTray, in /usr/local/bin or in "
     "/opt/homebrew/bin; only absolute directories are searched."},
    {"XDG_CONFIG_HOME",
     "Where the settings and kiv's configuration are kept (default "
     "~/.config)."},
};

// Each path is given with its variable unexpanded, and FOLDER stands for each bound folder.
inline constexpr Item kFiles[] = {
    {"$XDG_CONFIG_HOME/Kiv/KivTray.conf",
     "KivTray's settings: the repos added and their "
     "folders."},
    {"$XDG_CONFIG_HOME/kiv/auth_token", "The sign-in token, shared with kiv."},
    {"$XDG_CONFIG_HOME/autostart/org.kiv.KivTray.desktop",
     "Present while \"Start at login\" is on: the desktop starts KivTray when the user logs "
     "in."},
    {"FOLDER/.kiv/", "The binding and sync state kiv keeps in each bound folder."},
};

}  // namespace kiv::tray::commandline
