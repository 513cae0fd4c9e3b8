#include "core/onboarding/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace kelvo::discover {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;

// Sets the modification time of `p` to `seconds` after the epoch.
void touch(const fs::path& p, long seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

class DiscoverTest : public ::testing::Test {
 protected:
  // A repository at `home/relative` whose git state changed at `seconds`
  // (through `.git/index`, or `.git/HEAD` when `index` is false).
  fs::path repo(const std::string& relative, long seconds, bool index = true) {
    const fs::path git = home() / relative / ".git";
    tmp_.write(git / "HEAD", "ref: refs/heads/main\n");
    touch(git / "HEAD", seconds);
    if (index) {
      tmp_.write(git / "index", "");
      touch(git / "index", seconds);
    }
    return home() / relative;
  }

  std::vector<std::string> names(std::size_t limit = kDefaultLimit, const fs::path& excluded = "/nowhere",
                                 const std::set<std::string, std::less<>>& registered = {}) {
    std::vector<std::string> out;
    for (const auto& r : suggest_repos(home(), registered, excluded, limit)) out.push_back(r.name);
    return out;
  }

  fs::path home() const { return tmp_ / "home"; }

  TempDir tmp_;
};

TEST_F(DiscoverTest, TwoLevelsDeepNewestFirstWithoutHiddenFirstLevel) {
  repo("code/app", 300);
  repo("code/org/api", 200, false);
  repo("code/org/team/x", 500);
  repo("code/.hidden", 600);
  repo("code/org/.shown", 100);
  tmp_.write(home() / "code/bare/.git/config", "");  // neither index nor HEAD
  EXPECT_EQ(names(), (std::vector<std::string>{"app", "api", ".shown"}));
  EXPECT_TRUE(names(0).empty());
  EXPECT_EQ(names(1), (std::vector<std::string>{"app"}));

  const auto found = suggest_repos(home(), {}, "/nowhere", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (home() / "code/app").string());
  EXPECT_EQ(found[0].last_active, 300'000);
}

TEST_F(DiscoverTest, LinkedWorktreeFileAndLinkedRootAreListedOnce) {
  repo("code/main", 100);
  // A linked worktree: `.git` is a file, whose own time counts.
  tmp_.write(home() / "code/wt/.git", "gitdir: /elsewhere\n");
  touch(home() / "code/wt/.git", 400);
  // The same repository reached through a second root.
  fs::create_directory_symlink(home() / "code", home() / "src");
  EXPECT_EQ(names(), (std::vector<std::string>{"wt", "main"}));
}

TEST_F(DiscoverTest, RegisteredAndExcludedRepositoriesAreLeftOut) {
  const fs::path app = repo("code/app", 100);
  repo("code/data/x", 200);
  EXPECT_EQ(names(12, "/nowhere", {app.string()}), (std::vector<std::string>{"x"}));
  EXPECT_EQ(names(12, home() / "code/data"), (std::vector<std::string>{"app"}));
  // The data directory named through a link still hides what is in it.
  fs::create_directory_symlink(home() / "code/data", tmp_ / "data-link");
  EXPECT_EQ(names(12, tmp_ / "data-link"), (std::vector<std::string>{"app"}));
}

TEST_F(DiscoverTest, EqualTimesKeepDiscoveryOrderAndRootsAreCapped) {
  repo("dev/first", 100);
  repo("code/second", 100);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "second"}));
  // Only 400 entries of a root are looked at.
  TempDir other;
  for (int i = 0; i < 450; ++i) other.write("home/work/r" + std::to_string(i) + "/.git/HEAD", "");
  EXPECT_EQ(suggest_repos(other / "home", {}, "/nowhere", kMaxLimit).size(), kMaxLimit);
  EXPECT_EQ(suggest_repos(other / "home", {}, "/nowhere", kRootEntries + 100).size(), kRootEntries);
}

}  // namespace
}  // namespace kelvo::discover
