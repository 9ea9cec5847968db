// kiv-mangen PAGE OUT: writes the manual page PAGE (kiv, kiv-server or KivTray) to the file OUT.
// The build runs it; it is not installed.
#include <cstdio>
#include <fstream>
#include <string>

#include "cmd/root.h"
#include "manpages.h"
#include "server/cli_options.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kiv-mangen kiv|kiv-server|KivTray OUT\n");
    return 2;
  }
  const std::string page = argv[1];
  std::string text;
  if (page == "kiv") {
    text = kiv::docs::KivPage(kiv::cmd::AllCommands());
  } else if (page == "kiv-server") {
    CLI::App app;
    kiv::server::CommandLine line;
    kiv::server::DefineCommandLine(app, line);
    text = kiv::docs::ServerPage(app);
  } else if (page == "KivTray") {
    text = kiv::docs::TrayPage();
  } else {
    std::fprintf(stderr, "kiv-mangen: no page \"%s\"\n", page.c_str());
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kiv-mangen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
