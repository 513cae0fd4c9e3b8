/*
 * Runs the cache against real files in temporary directories and judges it by two signs: the
 * project name in the reading handed out and the count of readings made. Modification times are
 * set by hand, mostly far in the past, so that a reading may be served again at once and no test
 * has to wait for a file to age. The tests of awaited and background reading also start a runtime,
 * whose blocking pool does the work.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "core/configs/config_cache.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace kelvo::configs {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::eventually;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

// Long ago: old enough for a stamp to be trusted.
constexpr std::time_t kLongAgo = 1'600'000'000;

void set_mtime(const fs::path& file, std::time_t when) {
  const timespec at{when, 0};
  // The first entry is the access time, the second the modification time; the call needs both.
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// `kelvo.toml` in `root` with the project name `name`, modified at `when`.
void write_config(const fs::path& root, const std::string& name, std::time_t when = kLongAgo) {
  // The order matters: writing sets the modification time to the present, so the chosen time has
  // to be put on afterwards.
  write_file(root / "kelvo.toml", "[project]\nname = \"" + name + "\"\n");
  set_mtime(root / "kelvo.toml", when);
}

// Gives "-" for a null reading or one without a name, so an absent file can be compared like any
// other.
std::string name_of(const ConfigCache::Loaded& loaded) {
  return loaded && loaded->config.project.name ? *loaded->config.project.name : "-";
}

TEST(ConfigCacheTest, AnUnchangedFileIsReadOnce) {
  TempDir dir;
  write_config(dir.path(), "one");
  ConfigCache cache;
  const auto first = cache.get(dir.path().string());
  const auto again = cache.get(dir.path().string());
  EXPECT_EQ(name_of(first), "one");
  // Compares the pointers: the second call must hand out the same object, not an equal one parsed
  // again.
  EXPECT_EQ(first, again);
  EXPECT_EQ(cache.reads(), 1u);
  // Named with a trailing separator, the root holds the same file.
  EXPECT_EQ(name_of(cache.get(dir.path().string() + "/")), "one");
}

TEST(ConfigCacheTest, EveryPartOfTheStampTellsAChange) {
  struct Case {
    const char* what;
    // The changes are chosen to leave other parts of the stamp alone: "twenty" is three bytes
    // longer than "one" at the same time, while "two" has the same length and is dated ten seconds
    // later.
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"size", [](const fs::path& root) { write_config(root, "twenty"); }},
      {"modification time, same size",
       [](const fs::path& root) { write_config(root, "two", kLongAgo + 10); }},
      {"inode, same size and time",
       [](const fs::path& root) {
         // The new file is written beside the old one while that still exists, so it has an inode
         // of its own; the rename then puts it in place with size and time unchanged.
         write_config(root / "next", "two");
         fs::rename(root / "next" / "kelvo.toml", root / "kelvo.toml");
       }},
      {"removed", [](const fs::path& root) { fs::remove(root / "kelvo.toml"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_config(dir.path(), "one");
    ConfigCache cache;
    const auto before = cache.get(dir.path().string());
    c.change(dir.path());
    const auto after = cache.get(dir.path().string());
    // Each case has its own directory and cache, so two means one reading before the change and
    // one after it.
    EXPECT_EQ(cache.reads(), 2u) << c.what;
    EXPECT_NE(name_of(after), "one") << c.what;
    // A reading made without the cache is the yardstick, which also covers the removed file.
    const config::LoadedRepo direct = config::load_repo(dir.path());
    EXPECT_EQ(after->config, direct.config) << c.what;
    EXPECT_EQ(after->exists, direct.exists) << c.what;
    EXPECT_EQ(name_of(before), "one") << c.what;  // a value handed out never changes
  }
}

TEST(ConfigCacheTest, AnAbsentFileIsAStampToo) {
  TempDir dir;
  ConfigCache cache;
  EXPECT_FALSE(cache.get(dir.path().string())->exists);
  EXPECT_FALSE(cache.get(dir.path().string())->exists);
  // The second call found the file still absent and was served the first reading, so absence is
  // cached like a file's content.
  EXPECT_EQ(cache.reads(), 1u);

  write_config(dir.path(), "new");
  const auto created = cache.get(dir.path().string());
  EXPECT_TRUE(created->exists);
  EXPECT_EQ(name_of(created), "new");
  EXPECT_EQ(cache.reads(), 2u);
}

TEST(ConfigCacheTest, AFileModifiedJustNowIsNeverTakenAsFresh) {
  // Its next change could keep the very same stamp.
  TempDir dir;
  write_config(dir.path(), "one", std::time(nullptr));
  ConfigCache cache;
  (void)cache.get(dir.path().string());
  (void)cache.get(dir.path().string());
  // The file's time lies within the two-second window, so both calls read although nothing
  // changed.
  EXPECT_EQ(cache.reads(), 2u);

  // Once the file is dated long ago, the third call reads it and the fourth is served from the
  // cache, which brings the count from two to three.
  set_mtime(dir.path() / "kelvo.toml", kLongAgo);
  (void)cache.get(dir.path().string());
  (void)cache.get(dir.path().string());
  EXPECT_EQ(cache.reads(), 3u);
}

TEST(ConfigCacheTest, DropForgetsAndPeekNeverReads) {
  TempDir dir;
  write_config(dir.path(), "one");
  ConfigCache cache;
  const std::string root = dir.path().string();
  EXPECT_EQ(cache.peek(root), nullptr);
  EXPECT_EQ(cache.reads(), 0u);

  const auto first = cache.get(root);
  // The longer name changes the size, so a call that checked the stamp would notice; peek must
  // still give the old reading.
  write_config(dir.path(), "changed");
  EXPECT_EQ(cache.peek(root), first);  // whatever the file holds now
  EXPECT_EQ(cache.reads(), 1u);

  cache.drop(root);
  EXPECT_EQ(cache.peek(root), nullptr);
  EXPECT_EQ(name_of(cache.get(root)), "changed");
  EXPECT_EQ(cache.reads(), 2u);
}

TEST(ConfigCacheTest, LoadReadsOnlyWhenTheStampChanged) {
  runtime::Runtime rt(runtime::Runtime::Options{.io_threads = 1});
  TempDir dir;
  write_config(dir.path(), "one");
  // No pool is given here: load uses the one of the runtime that runs the task.
  ConfigCache cache;
  const std::string root = dir.path().string();
  EXPECT_EQ(name_of(runtime::block_on(rt, cache.load(root))), "one");
  EXPECT_EQ(name_of(runtime::block_on(rt, cache.load(root))), "one");
  EXPECT_EQ(cache.reads(), 1u);

  write_config(dir.path(), "twenty");
  EXPECT_EQ(name_of(runtime::block_on(rt, cache.load(root))), "twenty");
  EXPECT_EQ(cache.reads(), 2u);
  EXPECT_EQ(name_of(cache.peek(root)), "twenty");
}

TEST(ConfigCacheTest, CurrentHandsOutTheLastReadingAndReadsInTheBackground) {
  runtime::Runtime rt(runtime::Runtime::Options{.io_threads = 1});
  TempDir dir;
  write_config(dir.path(), "one");
  // The cache keeps a plain pointer to the pool, so the runtime is declared before it and
  // destroyed after it.
  ConfigCache cache(&rt.blocking());
  const std::string root = dir.path().string();
  // Never read before: there is nothing else to hand out.
  EXPECT_EQ(name_of(cache.current(root)), "one");
  EXPECT_EQ(name_of(cache.current(root)), "one");
  EXPECT_EQ(cache.reads(), 1u);

  write_config(dir.path(), "twenty");
  // The stamp no longer matches, but the old reading is handed out at once while the new one is
  // made on the pool.
  EXPECT_EQ(name_of(cache.current(root)), "one");
  // Polls with peek because it starts no reading itself, so the count checked next comes from the
  // background reading alone.
  EXPECT_TRUE(eventually([&] { return name_of(cache.peek(root)) == "twenty"; }));
  EXPECT_EQ(cache.reads(), 2u);
  EXPECT_EQ(name_of(cache.current(root)), "twenty");
  EXPECT_EQ(cache.reads(), 2u);
}

TEST(ConfigCacheTest, TheProjectUsedLongestAgoGoesFirst) {
  TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  for (const auto& root : {a, b, c}) {
    fs::create_directories(root);
    write_config(root, root);
  }
  // Room for two projects, so the third one read below pushes one out.
  ConfigCache cache(nullptr, 2);
  (void)cache.get(a);
  (void)cache.get(b);
  (void)cache.get(a);  // b is now the one used longest ago
  (void)cache.get(c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.peek(a), nullptr);
  EXPECT_EQ(cache.peek(b), nullptr);
  EXPECT_NE(cache.peek(c), nullptr);
}

}  // namespace
}  // namespace kelvo::configs
