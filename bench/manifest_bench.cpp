// Builds the manifest of one folder and prints what it found, for timing by manifest.sh.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "sync/manifest.h"

namespace {

// Peak resident set size in KiB as the kernel counts it, or -1 when unavailable.
long peakRSSKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: manifest_bench ABSOLUTE_FOLDER\n";
    return 2;
  }
  auto warn = [](const std::string& w) { std::cerr << "warning: " << w << "\n"; };
  auto entries = kiv::sync::BuildManifest(argv[1], nullptr, warn);
  if (!entries) {
    std::cerr << "manifest_bench: " << entries.error().Message() << "\n";
    return 1;
  }
  int64_t total = 0;
  for (const auto& e : *entries) total += e.Size;
  std::cout << "entries " << entries->size() << "\nbytes " << total << "\npeak_rss_kib "
            << peakRSSKiB() << "\n";
  return 0;
}
