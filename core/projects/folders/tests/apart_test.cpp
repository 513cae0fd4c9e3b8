// The folders a project is never made of, reached through second mounts of
// folders inside them. Mounting needs root: here the mount table is made up
// for folders that exist, so that each alias (a plain folder) lies, by the
// table, where a bind mount would show it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/projects/folders/apart.h"
#include "testing/support/temp_dir.h"

namespace kelvo::projects {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

class ApartThroughMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home / ".config" / "gh" / "hosts.yml", "token: secret\n");
    write_file(home / ".ssh" / "keys" / "deploy" / "id", "secret\n");
    write_file(home / "code" / "main.c", "int main;\n");
    write_file(data / "logs" / "x.log", "\n");
  }

  // A table of the file system the test folder is on, with each alias
  // showing the folder paired with it: (shown, alias).
  MountTable mounted(const std::vector<std::pair<fs::path, fs::path>>& aliases) const {
    struct stat st {};
    EXPECT_EQ(::stat(tmp.path().c_str(), &st), 0);
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::string text = "1 0 " + dev + " / / rw - ext4 /dev/x rw\n";
    int id = 2;
    for (const auto& [shown, alias] : aliases) {
      fs::create_directories(alias);
      text += std::to_string(id++) + " 1 " + dev + " " + shown.string() + " " + alias.string() +
              " rw - ext4 /dev/x rw\n";
    }
    return MountTable::parse(text);
  }

  static std::string refusal(const Result<void>& r) { return r ? "(accepted)" : r.error().message(); }

  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data = tmp / "data";
};

TEST_F(ApartThroughMountsTest, AFolderInsideAHiddenFolderIsRefusedWhereverItIsMounted) {
  const fs::path gh = tmp / "gh", deploy = tmp / "deploy", config = tmp / "config", code = tmp / "code";
  const MountTable table = mounted({{home / ".config" / "gh", gh},
                                    {home / ".ssh" / "keys" / "deploy", deploy},
                                    {home / ".config", config},
                                    {home / "code", code}});
  const std::string within =
      ", a hidden folder of your home folder that may hold your secrets; register another folder instead";
  struct Case {
    fs::path folder;
    std::string refusal;
  };
  const Case cases[] = {
      {gh, gh.string() + " is in " + (home / ".config").string() + within},
      {gh / "hosts.d", (gh / "hosts.d").string() + " is in " + (home / ".config").string() + within},
      {deploy, deploy.string() + " is in " + (home / ".ssh").string() + within},
      {config, config.string() +
                   " is a hidden folder of your home folder and may hold your secrets; register another folder "
                   "instead"},
      {code, "(accepted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(refusal(init_apart_from_hidden_home(c.folder, home, table)), c.refusal);
  }
}

TEST_F(ApartThroughMountsTest, TheHomeAndTheDataFolderAreRefusedWhereverTheyAreMounted) {
  const fs::path logs = tmp / "logs", data_alias = tmp / "data-alias", home_alias = tmp / "home-alias";
  const MountTable table = mounted({{data / "logs", logs}, {data, data_alias}, {home, home_alias}});
  EXPECT_EQ(refusal(apart_from_data(logs, data, table)),
            logs.string() + " is inside Kelvo's data folder " + data.string() + "; a project can't be there");
  EXPECT_EQ(refusal(apart_from_data(data_alias, data, table)),
            data_alias.string() + " is Kelvo's data folder; a project can't be there");
  EXPECT_EQ(refusal(init_apart_from_home(home_alias, home, table)),
            home_alias.string() + " is your home folder and holds your secrets; register a folder in it instead");
  EXPECT_EQ(refusal(apart_from_data(home_alias, data, table)), "(accepted)");
}

}  // namespace
}  // namespace kelvo::projects
