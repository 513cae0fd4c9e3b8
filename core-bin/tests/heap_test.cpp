#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/process/process.h"

namespace kelvo::corebin {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;  // the sanitizer's allocator stands in for glibc's
#else
constexpr bool kGlibcHeap = true;
#endif

struct HeapCase {
  const char* found;   // GLIBC_TUNABLES as the program is started with, or null
  const char* caches;  // which freed blocks the thread keeps
  const char* kept;    // GLIBC_TUNABLES as the program's children get it
};

TEST(HeapTest, ThreadCachesKeepSmallBlocksOnlyAndTheEnvironmentIsPutBack) {
  const HeapCase cases[] = {
      {nullptr, "128:kept 512:returned", "<unset>"},
      {"", "128:kept 512:returned", ""},
      {"glibc.malloc.mxfast=0", "128:kept 512:returned", "glibc.malloc.mxfast=0"},
      // The user's own limit stands.
      {"glibc.malloc.tcache_count=0", "128:returned 512:returned", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_max=1024", "128:kept 512:kept", "glibc.malloc.tcache_max=1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found ? c.found : "<unset>");
    process::Command cmd;
    cmd.program = KELVO_HEAP_PROBE;
    cmd.args = {"one", "two words"};
    cmd.env_remove = {"GLIBC_TUNABLES", "KELVO_TUNABLES_FOUND"};
    if (c.found) cmd.env = {{"GLIBC_TUNABLES", c.found}};
    auto out = process::run_sync(cmd);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 0) << out->err;
    std::vector<std::string> lines;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << out->out;
    EXPECT_EQ(lines[0], c.kept);
    if (kGlibcHeap) {
      EXPECT_EQ(lines[1], c.caches);
    }
    EXPECT_EQ(lines[2], "one two words");
  }
}

}  // namespace
}  // namespace kelvo::corebin
