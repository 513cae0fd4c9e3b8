// Whole component schemas of the central records, printed as the schema
// document prints them (two-space indentation, keys in byte order), against
// files kept under golden/. Run with KELVO_UPDATE_GOLDEN=1 to rewrite them
// after a deliberate change, and review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api-types/account.h"
#include "api-types/board.h"
#include "api-types/board_link.h"
#include "api-types/chat.h"
#include "api-types/config_edit.h"
#include "api-types/event.h"
#include "api-types/onboarding.h"
#include "api-types/project.h"
#include "api-types/session.h"
#include "api-types/settings.h"
#include "api-types/team.h"
#include "api-types/teammate.h"
#include "api-types/trust.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// The comparison is on text, so a change in key order or indentation fails as well as a change in
// content. The function returns `void` because the fatal assertion inside it needs that. Such a
// failure leaves only this function, so a test that checks several files goes on to the next one.
void check_golden(const std::string& name, const boost::json::value& schema) {
  const std::string path = std::string(KELVO_SOURCE_DIR) + "/api-types/tests/golden/" + name + ".json";
  const std::string text = json::to_string(schema, json::Style::Indented) + "\n";
  // Only the presence of the variable counts, so setting it to `0` or to an empty text rewrites
  // the files too.
  if (std::getenv("KELVO_UPDATE_GOLDEN")) {
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the file is opened again below. Binary mode on both sides keeps line ends from being
    // translated, so the bytes match on each platform.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << name;
}

TEST(SchemaGoldenTest, Session) { check_golden("Session", json::schema<Session>()); }
TEST(SchemaGoldenTest, Project) { check_golden("Project", json::schema<Project>()); }
TEST(SchemaGoldenTest, Event) { check_golden("Event", json::schema<Event>()); }
TEST(SchemaGoldenTest, EventEnvelope) { check_golden("EventEnvelope", json::schema<EventEnvelope>()); }
TEST(SchemaGoldenTest, ChatItem) { check_golden("ChatItem", json::schema<ChatItem>()); }
TEST(SchemaGoldenTest, ChatBody) { check_golden("ChatBody", json::schema<ChatBody>()); }
TEST(SchemaGoldenTest, Settings) { check_golden("Settings", json::schema<Settings>()); }
TEST(SchemaGoldenTest, ConfigTrust) { check_golden("ConfigTrust", json::schema<ConfigTrust>()); }
TEST(SchemaGoldenTest, AuthStatus) { check_golden("AuthStatus", json::schema<AuthStatus>()); }
TEST(SchemaGoldenTest, OrgTeams) { check_golden("OrgTeams", json::schema<OrgTeams>()); }
TEST(SchemaGoldenTest, UpdateCard) { check_golden("UpdateCard", json::schema<UpdateCard>()); }
TEST(SchemaGoldenTest, SaveConfig) { check_golden("SaveConfig", json::schema<SaveConfig>()); }
TEST(SchemaGoldenTest, ConfigProposal) { check_golden("ConfigProposal", json::schema<ConfigProposal>()); }
TEST(SchemaGoldenTest, Teammate) { check_golden("Teammate", json::schema<Teammate>()); }
TEST(SchemaGoldenTest, SuggestedTeam) { check_golden("SuggestedTeam", json::schema<SuggestedTeam>()); }
TEST(SchemaGoldenTest, TeamTemplatesAndTheRecordsItRegisters) {
  check_golden("TeamTemplates", json::schema<TeamTemplates>());
  // Each registered name doubles as a file name under `golden/`, so a newly referred record fails
  // here until its file exists.
  for (const auto& n : json::referred<TeamTemplates>()) check_golden(n.name, n.schema);
}
TEST(SchemaGoldenTest, BoardAndTheRecordsItRegisters) {
  check_golden("Board", json::schema<Board>());
  std::vector<std::string> names;
  for (const auto& n : json::referred<Board>()) {
    names.emplace_back(n.name);
    check_golden(n.name, n.schema);
  }
  // The loop checks only what is registered, so a record that dropped out would pass unnoticed
  // without this list.
  EXPECT_EQ(names, (std::vector<std::string>{"Teammate", "Card", "BoardLink", "TeamMemberSpec", "BoardMapping",
                                             "McpRunner"}));
}
TEST(SchemaGoldenTest, OnboardingRecords) {
  check_golden("ConfigSuggestion", json::schema<ConfigSuggestion>());
  check_golden("RepoSuggestion", json::schema<RepoSuggestion>());
  check_golden("OpenRequest", json::schema<OpenRequest>());
  check_golden("OpenResult", json::schema<OpenResult>());
}
// Uses the same file as the `BoardLink` entry that `Board` registers, so the schema built directly
// and the registered one must be identical.
TEST(SchemaGoldenTest, BoardLink) { check_golden("BoardLink", json::schema<BoardLink>()); }

// Builds the schema anew for each side, so any order that varied between two calls would show up
// here.
TEST(SchemaGoldenTest, PrintingTwiceGivesTheSameText) {
  EXPECT_EQ(json::to_string(json::schema<Event>(), json::Style::Indented),
            json::to_string(json::schema<Event>(), json::Style::Indented));
}

}  // namespace
}  // namespace kelvo::types
