// Tunes its heap as the core does, then prints, one per line: its
// GLIBC_TUNABLES ("<unset>" when it has none), whether a freed block of 128
// and of 512 bytes stays in the thread's cache, and its arguments.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/runtime/heap.h"

namespace {

void* volatile block;  // keeps the allocation from being optimised away

// A block in the thread's cache still counts as in use for its arena.
const char* kept_by_thread(std::size_t size) {
  const std::size_t before = ::mallinfo2().uordblks;
  block = std::malloc(size);
  std::free(block);
  return ::mallinfo2().uordblks > before ? "kept" : "returned";
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::runtime::tune_heap(argv);
  const char* now = std::getenv("GLIBC_TUNABLES");
  // The thread's cache is made at its first allocation.
  std::free(std::malloc(1));
  const char* small = kept_by_thread(128);
  const char* large = kept_by_thread(512);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  std::printf("%s\n128:%s 512:%s\n%s\n", now ? now : "<unset>", small, large, args.c_str());
  return 0;
}
