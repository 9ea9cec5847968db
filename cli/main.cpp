#include <malloc.h>

#include "cmd/root.h"

int main(int argc, char** argv) {
  // One heap for all threads: what the listing's thread or a transfer frees is reused by the
  // others instead of staying in an arena of its own. At 50,000 files this lowered a sync's peak
  // by a sixth at no cost in time; the threads spend their time waiting on the network.
  mallopt(M_ARENA_MAX, 1);
  return kiv::cmd::Execute(argc, argv);
}
