#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>

#include "core/paths/paths.h"
#include "testing/support/temp_dir.h"

namespace kelvo {
namespace {

using testing::file_mode;
using testing::TempDir;

// Sets or unsets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, GivenDirectoryIsCreatedPrivateWithItsParents) {
  TempDir tmp;
  ScopedEnv env("KELVO_DATA_DIR", (tmp / "from-env").c_str());
  auto p = Paths::resolve(tmp / "a" / "b" / "data");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->data_dir(), tmp / "a" / "b" / "data");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "b" / "data"));
  EXPECT_EQ(file_mode(tmp / "a" / "b" / "data"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "from-env"));
  EXPECT_EQ(p->db_file(), tmp / "a" / "b" / "data" / "kelvo.db");
  // An existing directory is fine and keeps its mode.
  std::filesystem::create_directory(tmp / "open");
  std::filesystem::permissions(tmp / "open", std::filesystem::perms(0755));
  ASSERT_TRUE(Paths::resolve(tmp / "open"));
  EXPECT_EQ(file_mode(tmp / "open"), 0755u);
}

TEST(PathsTest, ResolveFallsBackToTheEnvironmentThenTheHomeFolder) {
  TempDir tmp;
  {
    ScopedEnv env("KELVO_DATA_DIR", (tmp / "env-dir").c_str());
    auto p = Paths::resolve(std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data_dir(), tmp / "env-dir");
  }
  {
    // Empty: the working directory, which needs no creating, by its name.
    ScopedEnv env("KELVO_DATA_DIR", "");
    auto p = Paths::resolve(std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data_dir(), std::filesystem::current_path());
    EXPECT_EQ(p->core_json(), std::filesystem::current_path() / "core.json");
  }
  {
    ScopedEnv env("KELVO_DATA_DIR", "\xff\xfe");  // not text: counts as unset
    ScopedEnv home("HOME", tmp.path().c_str());
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    auto d = paths::default_data_dir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, tmp / ".local" / "share" / "kelvo");
  }
}

// A relative name is the working folder's, made absolute once: the core
// runs git and the agents in other folders, where it would name a folder
// inside the user's repository.
TEST(PathsTest, ARelativeDirectoryIsTheWorkingFoldersFromTheStart) {
  TempDir tmp;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};
  for (const char* name : {"kdata", "./kdata", "kdata/./"}) {
    SCOPED_TRACE(name);
    {
      auto p = Paths::resolve(std::filesystem::path(name));
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->data_dir(), tmp / "kdata");
      EXPECT_EQ(p->worktrees_dir(), tmp / "kdata" / "worktrees");
    }
    {
      ScopedEnv env("KELVO_DATA_DIR", name);
      auto p = Paths::resolve(std::nullopt);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->data_dir(), tmp / "kdata");
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "kdata"));
}

// Every path the core shows is built on the data folder's: a ".." kept in
// it would show in each. It goes as the system takes it: the name before
// it goes, unless that name is a link, whose ".." is its target's parent.
TEST(PathsTest, DotDotLeadsWhereTheSystemTakesIt) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "work" / "deep");
  std::filesystem::create_directories(tmp / "elsewhere" / "target");
  std::filesystem::create_directory_symlink(tmp / "elsewhere" / "target", tmp / "work" / "link");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(tmp / "work");
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};
  struct Case {
    std::filesystem::path given;
    std::filesystem::path resolved;
  };
  const Case cases[] = {
      {"../kd2", tmp / "kd2"},
      {"deep/../../kd3", tmp / "kd3"},
      {"not-yet/../kd4", tmp / "work" / "kd4"},
      {tmp / "work" / ".." / "kd5", tmp / "kd5"},
      {"/../" / tmp.path().relative_path() / "kd6", tmp / "kd6"},
      // Through a link: its target's parent; a link with no ".." after it
      // keeps its name.
      {"link/../kd7", tmp / "elsewhere" / "kd7"},
      {"link/kd8", tmp / "work" / "link" / "kd8"},
      {"link/kd9/..", tmp / "work" / "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.string());
    auto p = Paths::resolve(c.given);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->data_dir(), c.resolved);
    EXPECT_TRUE(std::filesystem::is_directory(c.resolved));
  }
}

TEST(PathsTest, UncreatableDirectoryNamesItInTheError) {
  TempDir tmp;
  testing::write_file(tmp / "file", "");
  auto p = Paths::resolve(tmp / "file" / "data");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().top(), "creating data dir " + (tmp / "file" / "data").string());
}

}  // namespace
}  // namespace kelvo
