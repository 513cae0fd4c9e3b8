#include "base/page_allocator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo {
namespace {

// Whether `p` lies inside any mapping of this process.
bool is_mapped(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    in >> std::hex >> start >> dash >> end;
    if (at >= start && at < end) return true;
  }
  return false;
}

bool page_aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) == 0;
}

// A large block is a mapping of its own, also after a vector grows past the
// bound, and goes back to the system when freed, even once malloc has begun
// to keep blocks of this size in its heap.
TEST(PageAllocatorTest, LargeBlocksAreMappedAndUnmapped) {
  {
    // Freeing a block of megabytes raises malloc's own threshold for them.
    void* volatile raise = std::malloc(std::size_t{8} << 20);
    std::free(raise);
  }
  const void* large = nullptr;
  {
    PageVector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < kPageBlock; ++i) v.push_back(i);
    large = v.data();
    EXPECT_TRUE(page_aligned(large));
    for (std::uint64_t i = 0; i < kPageBlock; ++i) ASSERT_EQ(v[i], i);
  }
  EXPECT_FALSE(is_mapped(large)) << "unmapped when freed";

  PageString text(kPageBlock, 'x');
  EXPECT_TRUE(page_aligned(text.data()));
  text += "end";
  EXPECT_EQ(text.substr(text.size() - 4), "xend");
}

}  // namespace
}  // namespace kelvo
