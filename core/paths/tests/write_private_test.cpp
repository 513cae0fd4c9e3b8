/*
 * Tests private writes through what they leave on disk: content, mode, and the names in the
 * folder. The cases go from the naming of the temporary file through a plain replacement, planted
 * leftovers and failures to threads writing at once. Listing the whole folder is what shows that
 * no temporary file stays behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/paths/write_private.h"
#include "testing/support/temp_dir.h"

namespace kelvo::paths {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

TEST(TempPathTest, ReplacesTheLastExtensionOrAddsOne) {
  struct Case {
    const char* target;
    const char* temp;
  };
  // Only the last extension counts, so "a.tar.gz" becomes "a.tar.tmp". A leading dot starts a name
  // and not an extension, so ".hidden" gains ".tmp". "core.json" and "core.token" share one stem,
  // which the later tests rely on.
  for (auto c : {Case{"/d/core.json", "/d/core.tmp"}, Case{"/d/core.token", "/d/core.tmp"},
                 Case{"/d/settings.json", "/d/settings.tmp"}, Case{"/d/account.secret", "/d/account.tmp"},
                 Case{"/d/claude-settings.json", "/d/claude-settings.tmp"}, Case{"/d/a.tar.gz", "/d/a.tar.tmp"},
                 Case{"/d/noext", "/d/noext.tmp"}, Case{"/d/.hidden", "/d/.hidden.tmp"}}) {
    EXPECT_EQ(temp_path_for(c.target), c.temp) << c.target;
  }
}

// The names in the folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WritePrivateTest, ReplacesTheTargetWithAPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "core.json", "old");
  ::chmod((dir / "core.json").c_str(), 0644);
  ASSERT_TRUE(write_private(dir / "core.json", "new content"));
  EXPECT_EQ(read_file(dir / "core.json"), "new content");
  // The old file was 0644, so 0600 shows that the mode comes from the new file and is not
  // inherited.
  EXPECT_EQ(file_mode(dir / "core.json"), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"core.json"});
  // Empty content is content too.
  ASSERT_TRUE(write_private(dir / "core.json", ""));
  EXPECT_EQ(read_file(dir / "core.json"), "");
}

// Whatever an earlier run (or anybody) left under the temporary file's
// stem is neither followed, nor reused, nor an obstacle.
TEST(WritePrivateTest, LeftoversUnderTheTemporaryNameAreNoObstacle) {
  TempDir dir;
  write_file(dir / "victim", "keep me");
  // Opening "core.tmp" for writing would follow this link and overwrite "victim".
  std::filesystem::create_symlink(dir / "victim", dir / "core.tmp");
  write_file(dir / "settings.tmp", "a stale temporary file");
  ::chmod((dir / "settings.tmp").c_str(), 0666);
  // A dangling link: creating a file through it would make "nowhere" appear.
  std::filesystem::create_symlink(dir / "nowhere", dir / "account.tmp");

  // Together these targets meet every leftover: the first two share the stem "core.tmp", and the
  // others map to "settings.tmp" and "account.tmp".
  for (const char* target : {"core.json", "core.token", "settings.json", "account.secret"}) {
    auto r = write_private(dir / target, "secret");
    ASSERT_TRUE(r) << target << ": " << r.error().message();
    EXPECT_EQ(read_file(dir / target), "secret") << target;
    EXPECT_EQ(file_mode(dir / target), 0600u) << target;
    // Reading and checking the mode both follow links, so this is checked apart.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / target)) << target;
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "settings.tmp"), "a stale temporary file");
  // The four targets, the three leftovers and "victim": eight names and no temporary file.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"account.secret", "account.tmp", "core.json", "core.tmp",
                                                           "core.token", "settings.json", "settings.tmp", "victim"}));
}

TEST(WritePrivateTest, FailuresNameTheTargetAndLeaveItAlone) {
  TempDir dir;
  // Missing folder: nothing can be created there.
  auto missing = write_private(dir / "nope" / "core.json", "x");
  // ASSERT stops here on an unexpected success, since the next line needs an error to read.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "writing " + (dir / "nope" / "core.json").string() + ": No such file or directory");

  // A directory in the target's place: the rename fails, and the temporary
  // file goes with the failure.
  std::filesystem::create_directory(dir / "core.json");
  // A file cannot be renamed over a directory, and "inside" lets the test see that the directory
  // was not emptied.
  std::filesystem::create_directory(dir / "core.json" / "inside");
  auto blocked = write_private(dir / "core.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().top(), "writing " + (dir / "core.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "core.json" / "inside"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"core.json"});
}

// Writers of one target, or of several, never tear each other's file:
// every result is one writer's whole content.
TEST(WritePrivateTest, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  std::vector<std::thread> writers;
  std::vector<std::string> contents;
  // Each writer has its own letter and length, 20000 bytes of 'a' up to 27000 of 'h', so a mixed
  // or cut-off file equals none of them.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it; `contents` is shared by
    // reference and no longer modified once threads run.
    writers.emplace_back([&, i] {
      // Four threads go to each target, and both targets have the same temporary stem, so the
      // random part of the name is tested too.
      auto target = dir / (i % 2 ? "core.json" : "core.token");
      for (int round = 0; round < 20; ++round) {
        if (!write_private(target, contents[i])) ++failures;
      }
    });
  }
  // All threads must end before the files are read and before the locals they refer to go away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const char* name : {"core.json", "core.token"}) {
    auto text = read_file(dir / name);
    bool whole = false;
    for (const auto& c : contents) whole |= text == c;
    EXPECT_TRUE(whole) << name << " holds a mix of writers";
  }
}

}  // namespace
}  // namespace kelvo::paths
