#include <gtest/gtest.h>

#include <sys/stat.h>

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
  for (auto c : {Case{"/d/core.json", "/d/core.tmp"}, Case{"/d/core.token", "/d/core.tmp"},
                 Case{"/d/settings.json", "/d/settings.tmp"}, Case{"/d/account.secret", "/d/account.tmp"},
                 Case{"/d/claude-settings.json", "/d/claude-settings.tmp"}, Case{"/d/a.tar.gz", "/d/a.tar.tmp"},
                 Case{"/d/noext", "/d/noext.tmp"}, Case{"/d/.hidden", "/d/.hidden.tmp"}}) {
    EXPECT_EQ(temp_path_for(c.target), c.temp) << c.target;
  }
}

TEST(WritePrivateTest, ReplacesTheTargetWithAPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "core.json", "old");
  ::chmod((dir / "core.json").c_str(), 0644);
  ASSERT_TRUE(write_private(dir / "core.json", "new content"));
  EXPECT_EQ(read_file(dir / "core.json"), "new content");
  EXPECT_EQ(file_mode(dir / "core.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "core.tmp"));
  // Empty content is content too.
  ASSERT_TRUE(write_private(dir / "core.json", ""));
  EXPECT_EQ(read_file(dir / "core.json"), "");
}

TEST(WritePrivateTest, StaleTemporaryIsTruncatedAndMadePrivate) {
  TempDir dir;
  write_file(dir / "settings.tmp", "a much longer stale content than the new one");
  ::chmod((dir / "settings.tmp").c_str(), 0666);
  ASSERT_TRUE(write_private(dir / "settings.json", "{}"));
  EXPECT_EQ(read_file(dir / "settings.json"), "{}");
  EXPECT_EQ(file_mode(dir / "settings.json"), 0600u);
}

TEST(WritePrivateTest, SymlinkedTemporaryIsRefusedNotFollowed) {
  TempDir dir;
  write_file(dir / "victim", "keep me");
  std::filesystem::create_symlink(dir / "victim", dir / "core.tmp");
  auto r = write_private(dir / "core.json", "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "core.json"));
}

TEST(WritePrivateTest, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  // Missing folder: the open fails with the bare system error.
  auto missing = write_private(dir / "nope" / "core.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  // A directory in the target's place: the rename fails, the temporary stays.
  std::filesystem::create_directory(dir / "core.json");
  std::filesystem::create_directory(dir / "core.json" / "inside");
  auto blocked = write_private(dir / "core.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().top(), "writing " + (dir / "core.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "core.json" / "inside"));
  EXPECT_EQ(read_file(dir / "core.tmp"), "x");
}

// Writers sharing one temporary file (the same target, or core.json and
// core.token) take turns: every result is one writer's whole content.
TEST(WritePrivateTest, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  std::vector<std::thread> writers;
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      auto target = dir / (i % 2 ? "core.json" : "core.token");
      for (int round = 0; round < 20; ++round) {
        if (!write_private(target, contents[i])) ++failures;
      }
    });
  }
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
