#include "base/path_search.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace kelvo {
namespace {

// One folder tree, every rule: which candidate is found and which are passed
// over on the way.
TEST(PathSearchTest, OneWalkForEveryRule) {
  testing::TempDir tmp;
  auto d = tmp.path();
  for (auto sub : {"dir", "plain", "exec", "linked", "broken", "rel"}) std::filesystem::create_directory(d / sub);
  std::filesystem::create_directory(d / "dir" / "tool");  // a folder of that name
  tmp.write("plain/tool", "#!/bin/sh\n");                  // not executable
  tmp.write("exec/tool", "#!/bin/sh\n");
  chmod((d / "exec" / "tool").c_str(), 0755);
  std::filesystem::create_symlink(d / "exec" / "tool", d / "linked" / "tool");
  std::filesystem::create_symlink(d / "nowhere", d / "broken" / "tool");
  tmp.write("rel/tool", "#!/bin/sh\n");
  chmod((d / "rel" / "tool").c_str(), 0700);
  tmp.write("tool", "#!/bin/sh\n");  // in the working folder itself
  chmod((d / "tool").c_str(), 0755);

  auto p = [&](const char* sub) { return (d / sub).string(); };
  auto t = [&](const char* sub) { return (d / sub / "tool").string(); };
  const PathRule start{d};                  // a child's start
  const PathRule present{{}, true, false};  // "is it installed"
  struct Case {
    std::string program;
    std::string path;
    PathRule rule;
    std::optional<std::string> found;
    std::vector<std::pair<std::string, Candidate>> passed_over;
  };
  const Case cases[] = {
      {"tool", "", start, (d / "tool").string(), {}},  // an empty entry is the working folder
      {"tool", p("dir") + ":" + p("plain") + ":" + p("broken"), start, std::nullopt,
       {{t("dir"), Candidate::folder}, {t("plain"), Candidate::not_executable}}},
      {"tool", p("plain") + ":" + p("linked") + ":" + p("exec"), start, t("linked"),
       {{t("plain"), Candidate::not_executable}}},
      {"tool", p("dir") + "::" + p("exec"), start, (d / "tool").string(), {{t("dir"), Candidate::folder}}},
      {"tool", "rel:" + p("exec"), start, (d / "rel" / "tool").string(), {}},  // from the working folder
      {"tool", "/nonexistent", start, std::nullopt, {}},
      {"./x/y", "", start, "./x/y", {}},  // a slash: taken as is
      {"/no/such", p("exec"), present, "/no/such", {}},
      {"tool", "", present, std::nullopt, {}},  // empty entries are passed over
      {"tool", ":" + p("dir") + "::" + p("plain") + ":" + p("exec"), present, t("plain"),
       {{t("dir"), Candidate::folder}}},  // any regular file will do
      {"tool", p("broken") + ":" + p("linked"), present, t("linked"), {}},
  };
  for (const auto& c : cases) {
    auto got = search_path(c.program, c.path, c.rule);
    EXPECT_EQ(got.found, c.found) << c.program << " in " << c.path;
    EXPECT_EQ(got.passed_over, c.passed_over) << c.program << " in " << c.path;
  }
}

}  // namespace
}  // namespace kelvo
