#include "base/page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo {
namespace {

// Whether a mapping of this process begins exactly at `p`.
bool mapping_starts_at(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::uintptr_t start = 0;
    in >> std::hex >> start;
    if (start == reinterpret_cast<std::uintptr_t>(p)) return true;
  }
  return false;
}

// A large block is a mapping of its own and goes back to the system when
// freed, also after growing past the bound; a small one stays with malloc.
TEST(PageAllocatorTest, LargeBlocksAreMappedAndUnmapped) {
  const void* grown_from = nullptr;
  const void* large = nullptr;
  {
    PageVector<std::uint64_t> v;
    v.reserve(16);
    for (std::uint64_t i = 0; i < 16; ++i) v.push_back(i);
    grown_from = v.data();
    EXPECT_FALSE(mapping_starts_at(grown_from));
    for (std::uint64_t i = 16; i < kPageBlock; ++i) v.push_back(i);
    large = v.data();
    EXPECT_TRUE(mapping_starts_at(large));
    for (std::uint64_t i = 0; i < kPageBlock; ++i) ASSERT_EQ(v[i], i);
  }
  EXPECT_FALSE(mapping_starts_at(large)) << "unmapped when freed";

  PageString text(kPageBlock, 'x');
  EXPECT_TRUE(mapping_starts_at(text.data()));
  text += "end";
  EXPECT_EQ(text.substr(text.size() - 4), "xend");
}

}  // namespace
}  // namespace kelvo
