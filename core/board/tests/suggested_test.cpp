/*
 * Checks, with tables of inputs and wanted results, how a teammate gets a default name, how a role
 * is picked from an agent's name and description, and how one value is read out of front matter
 * text. The wanted pool names are taken from default_names() itself rather than written out, so
 * the expectations follow the pool's order. A row that fails prints its label or its inputs, and
 * the loop goes on to the next row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/board/board.h"

namespace kelvo::board {
namespace {

TEST(DefaultNames, TwentyDistinctNamesWithDistinctIds) {
  const auto pool = default_names();
  ASSERT_EQ(pool.size(), 20u);
  // A set drops repeats, so 20 entries left here mean that no name occurs twice in the pool.
  std::set<std::string_view> names(pool.begin(), pool.end());
  EXPECT_EQ(names.size(), 20u);
  // "Teammate" is the answer once the pool runs out, so it must not be a pool name too.
  for (auto name : pool) EXPECT_NE(name, "Teammate");
}

TEST(DefaultNames, ChoiceTable) {
  const auto pool = default_names();
  struct Case {
    const char* what;
    std::size_t position;
    std::string_view want;
  };
  // Positions count from 0: with 20 names, 19 is the last one in the pool and 20 the first to get
  // the fallback.
  const Case by_position[] = {
      {"first", 0, pool[0]},
      {"second", 1, pool[1]},
      {"last", 19, pool[19]},
      {"past the pool", 20, "Teammate"},
      {"far past the pool", 1000, "Teammate"},
  };
  for (const auto& c : by_position) EXPECT_EQ(default_name(c.position), c.want) << c.what;

  std::vector<std::string> all(pool.begin(), pool.end());
  struct Unused {
    const char* what;
    std::vector<std::string> used;
    std::string_view want;
  };
  // Pool order decides, not the number of used names: with the first and third taken, the answer
  // is the second. Only an exact match takes a name, so the first name with a space after it
  // leaves that name free.
  const Unused unused[] = {
      {"nothing used", {}, pool[0]},
      {"first used", {std::string(pool[0])}, pool[1]},
      {"a gap is filled first", {std::string(pool[0]), std::string(pool[2])}, pool[1]},
      {"other names do not count", {"Zed", std::string(pool[0]) + " "}, pool[0]},
      {"case matters", {"ADA", "ada"}, pool[0]},
      {"all used", all, "Teammate"},
  };
  for (const auto& c : unused) EXPECT_EQ(first_unused_default_name(c.used), c.want) << c.what;
}

TEST(SubagentRole, KeywordTable) {
  struct Case {
    std::string_view name, description, want;
  };
  // Keywords match inside longer words and in either string, and the roles are tried in a fixed
  // order. Rows that match two roles pin that order, so moving a role or matching whole words only
  // would change their results.
  const Case cases[] = {
      {"team-lead", "", "lead"},
      {"planner", "", "lead"},
      {"x", "Chief ARCHITECT of the system", "lead"},
      {"db-expert", "builds database migrations", "frontend"},  // "ui" inside "builds"
      {"react-pro", "", "frontend"},
      {"front-end", "", "frontend"},
      {"api-designer", "", "backend"},
      {"x", "runs the server", "backend"},
      {"qa", "", "tester"},
      {"x", "writes tests", "tester"},
      {"code-reviewer", "", "reviewer"},
      {"x", "audits dependencies", "security"},
      {"tech-writer", "", "docs"},
      {"x", "keeps the docs", "docs"},
      {"helper", "does things", "developer"},
      {"", "", "developer"},
      {"api-tester", "", "backend"},  // backend is searched before tester
      {"css", "team lead", "lead"},   // lead is searched first, in either part
  };
  for (const auto& c : cases) EXPECT_EQ(subagent_role(c.name, c.description), c.want) << c.name << " / " << c.description;
}

TEST(FrontMatterValue, Table) {
  struct Case {
    const char* what;
    std::string_view text, key;
    std::optional<std::string> want;
  };
  // Empty and absent differ: "name:" gives an empty string, a missing key gives nullopt. The key
  // must start its line and be followed directly by the colon.
  const Case cases[] = {
      {"plain", "name: api-designer\n", "name", "api-designer"},
      {"first line wins", "name: a\nname: b\n", "name", "a"},
      {"blanks trimmed", "name:   spaced  \t\n", "name", "spaced"},
      {"double quotes removed", "name: \"quoted\"\n", "name", "quoted"},
      {"every double quote at the ends", "name: \"\"x\"y\"\"\n", "name", "x\"y"},
      {"single quotes stay", "name: 'single'\n", "name", "'single'"},
      {"carriage return dropped", "description: d\r\nname: n\r\n", "name", "n"},
      {"last line without a feed", "a: 1\nname: last", "name", "last"},
      {"empty value counts", "name:\n", "name", ""},
      {"indented line is not found", "  name: x\n", "name", std::nullopt},
      {"other case is not found", "Name: x\n", "name", std::nullopt},
      {"space before the colon", "name : x\n", "name", std::nullopt},
      {"longer key is not the key", "names: x\n", "name", std::nullopt},
      {"absent", "description: d\n", "name", std::nullopt},
      {"empty text", "", "name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.text, c.key), c.want) << c.what;
}

}  // namespace
}  // namespace kelvo::board
