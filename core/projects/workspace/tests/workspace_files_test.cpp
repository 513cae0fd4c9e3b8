/*
 * Checks the workspace text builders against exact strings, with no file or repository involved.
 * The folder-name and readme cases compare literal output. The TOML cases also parse the generated
 * text with toml++, so escaping is judged by what a real parser reads back.
 */
#include "core/projects/workspace/workspace_files.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>

namespace kelvo::projects {
namespace {

TEST(WorkspaceFolder, NamesFromUserText) {
  // Non-ASCII letters are spelled as UTF-8 bytes. "..." has nothing to keep and gives an empty
  // name, while a lone "_" counts as a kept character.
  const std::pair<std::string, std::string> cases[] = {
      {"Q3 Launch Plan!", "q3-launch-plan"},
      {"Caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu", "caf\xc3\xa9-d\xc3\xa9j\xc3\xa0-vu"},
      {"a/b", "a-b"},
      {"...", ""},
      {"--x__y--", "x__y"},
      {"\xc3\x89T\xc3\x89 2024", "\xc3\xa9t\xc3\xa9-2024"},
      {"_", "_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(workspace_folder_name(in), out) << in;
}

TEST(WorkspaceToml, PlainNameMatchesTheFixedLayout) {
  EXPECT_EQ(workspace_kelvo_toml("Q3 Plan", std::nullopt), "[project]\nname = \"Q3 Plan\"\n");
  EXPECT_EQ(workspace_kelvo_toml("Q3 Plan", std::string("campaign")),
            "[project]\nname = \"Q3 Plan\"\nteam = \"campaign\"\n");
}

TEST(WorkspaceToml, AnyNameParsesBackUnchanged) {
  // The last name holds U+0085, whose UTF-8 bytes both lie above 0x7f and so go out unescaped.
  for (std::string name : {std::string("say \"hi\" \\ back"), std::string("tab\there"),
                           std::string("line\nbreak\r\x01\x1f\x7f"), std::string("caf\xc3\xa9 \xc2\x85")}) {
    std::string text = workspace_kelvo_toml(name, std::string("feature-squad"));
    toml::table parsed;
    try {
      parsed = toml::parse(std::string_view(text));
    } catch (const toml::parse_error& e) {
      FAIL() << text << ": " << e.description();
    }
    EXPECT_EQ(parsed["project"]["name"].value<std::string>(), name);
    EXPECT_EQ(parsed["project"]["team"].value<std::string>(), "feature-squad");
    // The newlines end the table header, name and team lines; a raw line break from the name would
    // make a fourth.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one line per key";
  }
}

TEST(WorkspaceReadme, HeadingAndLine) {
  EXPECT_EQ(workspace_readme("A \"b\""),
            "# A \"b\"\n\nA Kelvo workspace. Put briefs, notes, data and drafts here; each team member "
            "works on its own copy and the lead brings the results together.\n");
}

}  // namespace
}  // namespace kelvo::projects
