#include "core/git/no_follow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::git {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::read_file;
using kelvo::testing::write_file;

// A worktree with links out of it and within it, beside an outside folder
// holding a file the worktree must never reach.
class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside_ / "secret.txt", "secret\n");
    write_file(top_ / "file.txt", "text\n");
    write_file(top_ / "dir/inner.txt", "inner\n");
    fs::create_directory(top_ / "folder");
    fs::create_symlink(outside_ / "secret.txt", top_ / "link.txt");
    fs::create_symlink(outside_, top_ / "out");
    fs::create_symlink("dir", top_ / "inside");
    ::mkfifo((top_ / "fifo").c_str(), 0600);
  }

  // The whole content of the entry, or nothing when it is not ok.
  static std::optional<std::string> content(const fs::path& top, std::string_view rel) {
    WorktreeEntry entry(top, rel);
    if (!entry.ok()) return std::nullopt;
    std::string out;
    char buf[4];  // small, so that reads come in pieces
    for (ssize_t n; (n = entry.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  kelvo::testing::TempDir tmp_;
  const fs::path top_ = tmp_.path() / "top";
  const fs::path outside_ = tmp_.path() / "outside";
};

TEST_F(NoFollowTest, ReadsFilesAndLinksAsGitSeesThem) {
  const std::string secret_path = (outside_ / "secret.txt").string();
  struct Case {
    const char* rel;
    std::optional<std::string> content;
  } cases[] = {
      {"file.txt", "text\n"},
      {"dir/inner.txt", "inner\n"},
      {"dir//./inner.txt", "inner\n"},
      {"link.txt", secret_path},            // the target text, not the target
      {"out", outside_.string()},
      {"out/secret.txt", std::nullopt},     // beneath a link out of the worktree
      {"inside/inner.txt", std::nullopt},   // beneath a link, even one within it
      {"dir", std::nullopt},
      {"fifo", std::nullopt},
      {"missing", std::nullopt},
      {"file.txt/x", std::nullopt},
      {"../outside/secret.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(content(top_, c.rel), c.content) << c.rel;

  // The top itself is the core's own path and may be a link.
  fs::create_symlink(top_, tmp_.path() / "top-link");
  EXPECT_EQ(content(tmp_.path() / "top-link", "dir/inner.txt"), "inner\n");
}

TEST_F(NoFollowTest, RemovesOnlyWhatIsInsideTheWorktree) {
  struct Case {
    const char* rel;
    bool removed;
  } cases[] = {
      {"out/secret.txt", false},
      {"inside/inner.txt", false},
      {"link.txt", true},  // the link goes, its target stays
      {"dir", false},      // folders stay
      {"missing", false},
      {"dir/inner.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_no_follow(top_, c.rel), c.removed) << c.rel;
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / "link.txt")));
  EXPECT_TRUE(fs::is_directory(top_ / "dir"));
  EXPECT_FALSE(fs::exists(top_ / "dir/inner.txt"));
}

}  // namespace
}  // namespace kelvo::git
