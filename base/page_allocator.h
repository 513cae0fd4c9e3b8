// An allocator for the few blocks of megabytes the core builds and drops
// again and again (the session list's rows and its encoded body): a block of
// `kPageBlock` bytes or more is mapped from the kernel on its own and
// unmapped when freed, whatever the allocator's own threshold is.
//
// Why: malloc serves a block this size from its heap once one such block has
// been freed (its mapping threshold rises to the largest block freed). A list
// rebuilt after every change then lands megabytes at a new place in the heap
// each time, and the pages it leaves behind stay resident: the resident size
// grew by far more than what was live, and by a different amount each run.
//
// A mapped block is made resident at once (the blocks it serves are written
// whole right after), so one call, not one fault per page, pays for it.
//
// Why the session list also keeps a pool of bodies (`Sessions::BodyPool`)
// beside this allocator: each answers one half of the same cost. This
// allocator keeps what a list leaves behind from staying resident; but a
// body mapped, populated and unmapped again for every list written made
// the list after a rename some thirty times slower on a loaded machine.
// The pool hands the next list a body nobody holds any more, so the mapping
// is paid once and reused, and the memory it holds is the one body that
// would be mapped anyway. Dropping either brings its half of the cost back:
// measure with bench/api (`BM_ListAfterAChangeVsBare`, the list after a
// change beside a bare server's) before removing one.
// Smaller blocks go to `std::allocator` as usual. Stateless: any two
// allocators are equal, and use from any thread is safe. A failed mapping
// throws `std::bad_alloc`, as `operator new` does.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace kelvo {

inline constexpr std::size_t kPageBlock = std::size_t{128} * 1024;

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPageBlock) return std::allocator<T>{}.allocate(n);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPageBlock) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    (void)::munmap(p, bytes);
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;
using PageString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

}  // namespace kelvo
