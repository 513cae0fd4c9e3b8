#include "core/runtime/heap.h"

#include <malloc.h>

namespace kelvo::runtime {

void tune_heap() {
  ::mallopt(M_ARENA_MAX, 2);
  // Setting it also stops glibc from moving it (and the trim threshold).
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace kelvo::runtime
