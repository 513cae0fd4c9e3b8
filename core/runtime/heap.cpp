#include "core/runtime/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kelvo::runtime {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set only between the two executions: `=` and the variable's value as the
// core found it, or `-` when it had none.
constexpr const char* kFoundAs = "KELVO_TUNABLES_FOUND";
constexpr std::string_view kCacheLimit = "glibc.malloc.tcache_max=256";

void put_back(const std::string& found) {
  if (found.starts_with('=')) {
    ::setenv(kTunables, found.c_str() + 1, 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kFoundAs);
}

}  // namespace

void tune_heap(char** argv) {
  ::mallopt(M_ARENA_MAX, 2);

  if (const char* found = std::getenv(kFoundAs)) {
    put_back(found);
    return;
  }
  const char* current = std::getenv(kTunables);
  if (current && std::string_view(current).find("glibc.malloc.tcache") != std::string_view::npos) return;
  const std::string found = current ? "=" + std::string(current) : "-";
  std::string tuned(kCacheLimit);
  if (current && *current) tuned = std::string(current) + ":" + tuned;
  ::setenv(kFoundAs, found.c_str(), 1);
  ::setenv(kTunables, tuned.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  put_back(found);
}

}  // namespace kelvo::runtime
