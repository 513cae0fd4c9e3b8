/*
 * Runs the template handler on a fresh database and checks its JSON by its start, two places in
 * the middle and its end, so the order of both catalogues is pinned without the whole body.
 */
#include "core/api/teams/handlers.h"

#include <gtest/gtest.h>

#include "core/server/tests/run_sync.h"
#include "testing/support/temp_dir.h"

namespace kelvo::api::teams {
namespace {

TEST(TeamsApiTest, TemplatesAnswerBothCataloguesInOrder) {
  kelvo::testing::TempDir tmp;
  auto db = db::Db::open(tmp.path() / "kelvo.db");
  ASSERT_TRUE(db);
  // Only the database is filled in. The other six members are null, so the handler must answer
  // without using them.
  State state{*db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  Request req(server::Method::Get, "/api/v1/team-templates");
  const Response res = server::testing::run_sync(team_templates(state, req));
  EXPECT_EQ(res.status, 200);
  const std::string& body = res.body;
  EXPECT_TRUE(body.starts_with(
      R"({"roles":[{"id":"lead","name":"Lead","summary":"Plans the work, delegates and keeps everyone aligned",)"
      R"("instructions":"You are the team lead. )"))
      << body;
  EXPECT_NE(body.find(R"("prefer":["claude-code","codex"],"permission_mode":null,"color":1},{"id":"developer",)"),
            std::string::npos)
      << body;
  // The bracket that closes the roles directly before "teams" shows that no other key sits between
  // the catalogues.
  EXPECT_NE(body.find(R"(],"teams":[{"id":"feature-squad","name":"Feature squad",)"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(
      R"("roles":["lead","researcher","researcher","analyst"],)"
      R"("example":"Compare the top 5 competitors: pricing, features, reviews and positioning",)"
      R"("category":"research"}]})"))
      << body;
}

}  // namespace
}  // namespace kelvo::api::teams
