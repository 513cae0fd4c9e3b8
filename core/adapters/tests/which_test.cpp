/*
 * Runs `which` against real folders in a temporary directory, with PATH set for the test. The
 * first test makes one folder per kind of entry called "agent" and varies which folders PATH names
 * and in what order; the second keeps PATH fixed and adds the file between two lookups.
 */
#include "core/adapters/which.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/adapters/tests/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace kelvo::adapters {
namespace {

TEST(WhichTest, FirstRegularFileOnThePath) {
  testing::TempDir tmp;
  auto d = tmp.path();
  for (auto sub : {"dir", "broken", "plain", "linked", "exec"}) std::filesystem::create_directory(d / sub);
  std::filesystem::create_directory(d / "dir" / "agent");             // a folder: no match
  std::filesystem::create_symlink(d / "nowhere", d / "broken" / "agent");  // broken link: no match
  std::ofstream(d / "plain" / "agent") << "";                          // not executable: a match
  std::ofstream(d / "exec" / "agent") << "";
  chmod((d / "exec" / "agent").c_str(), 0755);
  std::filesystem::create_symlink(d / "exec" / "agent", d / "linked" / "agent");

  auto p = [&](const char* sub) { return (d / sub).string(); };
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  // In the fourth case dir/agent is a folder and the piece between the colons is empty, so
  // plain/agent wins over the executable behind it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {p("dir") + ":" + p("broken"), std::nullopt},
      {p("dir") + "::" + p("plain") + ":" + p("exec"), p("plain") + "/agent"},
      {":" + p("linked") + ":", p("linked") + "/agent"},
      {p("exec") + ":" + p("plain"), p("exec") + "/agent"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv scoped("PATH", c.path);
    auto got = which("agent");
    // Compared as text: the linked case wants the link's own path, not the exec/agent it points
    // to.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
        << c.path.value_or("<unset>");
  }
}

TEST(WhichTest, SeesAProgramInstalledAfterAMiss) {
  testing::TempDir tmp;
  testing::ScopedEnv scoped("PATH", tmp.path().string());
  EXPECT_FALSE(which("late-agent"));
  std::ofstream(tmp.path() / "late-agent") << "";
  EXPECT_EQ(which("late-agent"), tmp.path() / "late-agent");
}

}  // namespace
}  // namespace kelvo::adapters
