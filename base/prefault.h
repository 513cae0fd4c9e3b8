// Makes a block of this process's memory resident in one call.
//
// A large result built once (thousands of records, a body of megabytes)
// otherwise takes one page fault per page it first touches, and on a
// virtual machine a fault costs microseconds each: the faults, not the
// work, then set its time. Asking the kernel for the pages up front costs
// a small fraction of that.
//
// Only whole pages inside the block are touched; contents never change.
// Where the kernel cannot (older kernels, other systems) nothing happens.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace kelvo {

inline void prefault(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace kelvo
