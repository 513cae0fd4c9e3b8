// Team suggestions through the built binary: for a goal typed in, and for a
// project's folder (its kelvo.toml, then the kind of files in it).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Checks which template the core suggests and which machine-readable reason it gives, over two
// routes. The goal route reads free text from the query string, so its test also covers
// percent-encoded UTF-8 and malformed queries. The folder route looks at a registered project, so
// its test builds one project per case from a map of paths to contents and asks for the suggestion
// by project id.
class TeamSuggestTest : public CoreTest {};

// A Boost.JSON object iterates in insertion order, so comparing this list pins the order of the
// fields in the reply as well as their names.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST_F(TeamSuggestTest, ForAGoal) {
  auto r = api->get("/api/v1/teams/suggest?goal=Fix%20a%20typo%20in%20the%20blog");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object team = r.json().as_object();
  EXPECT_EQ(keys_of(team), (std::vector<std::string>{"template", "roles", "reason", "reason_key", "reason_args"}));
  EXPECT_EQ(text_of(team, "template"), "content-studio");
  EXPECT_EQ(text_of(team, "reason_key"), "goal.content-studio");
  EXPECT_EQ(text_of(team, "reason"), "It's content: researched, written, optimised for search and edited.");
  EXPECT_TRUE(team.at("reason_args").as_array().empty());
  // Asserted first because front() on an empty array is undefined.
  ASSERT_FALSE(team.at("roles").as_array().empty());
  EXPECT_EQ(team.at("roles").as_array().front(), "lead");

  // Decoded as UTF-8 and lower-cased before the rules: Polish "NAPRAW BŁĄD".
  auto polish = api->get("/api/v1/teams/suggest?goal=NAPRAW%20B%C5%81%C4%84D");
  ASSERT_EQ(polish.status, 200) << polish.body;
  EXPECT_EQ(text_of(polish.json(), "template"), "bug-hunt");

  // Query errors are compared through the raw body, unlike the unknown project below, which is
  // read through its title.
  auto missing = api->get("/api/v1/teams/suggest");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `goal`");
  auto twice = api->get("/api/v1/teams/suggest?goal=a&goal=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `goal`");
}

TEST_F(TeamSuggestTest, ForAProjectFolder) {
  std::map<std::string, std::string> docs;
  for (int i = 1; i <= 5; ++i) docs["notes/n" + std::to_string(i) + ".md"] = "# notes\n";

  // The configured project keeps the five notes, so the expected "bug-hunt" shows that the team
  // named in kelvo.toml wins over what the files suggest.
  std::map<std::string, std::string> configured = docs;
  configured["kelvo.toml"] = "[project]\nteam = \"bug-hunt\"\n";
  std::map<std::string, std::string> code = docs;
  // The three Python files stand beside five Markdown notes, so code must win although it is
  // outnumbered 5 to 3. The chained assignment gives them all the same text.
  code["src/main.py"] = code["src/util.py"] = code["tests/test_main.py"] = "print(1)\n";

  struct Case {
    std::string folder;
    std::map<std::string, std::string> files;
    std::string template_id;
    std::string reason_key;
  };
  const Case cases[] = {
      {"configured", configured, "bug-hunt", "project.config"},
      {"code", code, "feature-squad", "project.code"},
      {"empty", {}, "content-studio", "project.empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const json::object project = add_project(c.folder, c.files);
    if (c.files.empty()) {
      // Only empty folders are left beside the repository's own (hidden) one.
      fs::remove(fs::path(text_of(project, "root_path")) / "README.md");
      // The nested folder makes sure that folders alone, even one inside another, do not count as
      // content.
      fs::create_directories(fs::path(text_of(project, "root_path")) / "drafts" / "2024");
      fs::create_directories(fs::path(text_of(project, "root_path")) / "assets");
    }
    auto r = api->get("/api/v1/projects/" + text_of(project, "id") + "/team");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_of(r.json(), "template"), c.template_id);
    // The key tells apart cases that a template alone could not: "content-studio" is also an
    // answer of the goal route, there with the key "goal.content-studio".
    EXPECT_EQ(text_of(r.json(), "reason_key"), c.reason_key);
    EXPECT_TRUE(r.json().at("reason_args").as_array().empty());
  }

  auto unknown = api->get("/api/v1/projects/01UNKNOWNPROJECT/team");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.title(), "project not found");
}

}  // namespace
}  // namespace kelvo::e2e
