/*
 * Caps glibc's malloc at two arenas for the whole process.
 */
#include "core/runtime/heap.h"

#include <malloc.h>

namespace kelvo::runtime {

void tune_heap() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace kelvo::runtime
