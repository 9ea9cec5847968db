#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "cmd/root.h"

namespace {

// A big folder means hundreds of thousands of small heap objects, and on a virtual machine each
// 4 KiB page fault is dear (a third of a no-op sync of 100,000 files). The heap is grown once by
// a large reserve, which costs only address space, and that reserve is advised for transparent
// huge pages, so it is faulted in 2 MiB at a time.
void reserveHugeHeap() {
  constexpr size_t kReserve = size_t{256} << 20;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  mallopt(M_TOP_PAD, kReserve);  // every growth of the heap adds the reserve
  // Small blocks until the heap has to grow (big ones would be mapped on their own).
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* probes[8] = {};
  for (void*& p : probes) {
    p = malloc(64 << 10);
    if (p == nullptr || reinterpret_cast<uintptr_t>(sbrk(0)) != before) break;
  }
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t from = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (after > from) madvise(reinterpret_cast<void*>(from), after - from, MADV_HUGEPAGE);
  for (void* p : probes) free(p);
}

}  // namespace

int main(int argc, char** argv) {
  // One heap for all threads: what the listing's thread or a transfer frees is reused by the
  // others instead of staying in an arena of its own. At 50,000 files this lowered a sync's peak
  // by a sixth at no cost in time; the threads spend their time waiting on the network.
  mallopt(M_ARENA_MAX, 1);
  reserveHugeHeap();
  return kiv::cmd::Execute(argc, argv);
}
