// The team handlers against a team service of their own, over a team row
// and member sessions the test writes (creating teams is not theirs).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/api/teams/handlers.h"
#include "core/app/tests/fixture.h"
#include "core/server/body.h"

namespace kelvo::api::teams {
namespace {

using kelvo::sessions::testing::ServiceTest;

// Binds the handlers to the service fixture: state() wraps the fixture's database, bus and
// services, and call() runs one handler to its end on a request built by hand, so no routing or
// authentication takes part.
class TeamHandlersTest : public ServiceTest {
 protected:
  // Filled by position. A handler that reads the auth, the host or the shutdown signal would meet
  // a null here.
  app::AppState state() { return app::AppState{*db_, bus_, nullptr, nullptr, nullptr, app_, nullptr}; }

  Response call(awaitable<Response> (*handler)(State, Request&), server::Method method, server::PathParams params,
                std::optional<std::string> body = std::nullopt) {
    Request req(method, "/");
    req.params = std::move(params);
    if (body) {
      // Header and body go together, since a missing Content-Type counts as no body where the body
      // is optional.
      req.headers.add("content-type", "application/json");
      req.set_body(server::fixed_body(std::move(*body)));
    }
    // The handler holds `req` by reference, so run() has to finish the coroutine before this local
    // goes out of scope.
    return run(handler(state(), req));
  }
};

TEST_F(TeamHandlersTest, EachRouteAnswersItsRecordOrItsRefusal) {
  const types::Project project = add(make_repo());
  {
    // The inner block gives the connection back before the helper and the handlers below need the
    // database themselves.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
        "VALUES ('01TEAM', '', ?1, 'Squad', 'Ship it', 'feature-squad', 5)",
        {db::Value(project.id)}));
  }
  const std::string lead = stored_team_member(project.id, "01TEAM", "lead", 1);
  // The title is already "Q3" and not the stored "Squad": the successful rename returns this
  // record, and the rows that get and list the team come after it.
  const std::string team_json = R"({"id":"01TEAM","project_id":")" + project.id +
                                R"(","title":"Q3","goal":"Ship it","template":"feature-squad","members":[)"
                                R"({"label":"lead","role":"lead","name":"Lead","session_id":")" +
                                lead + R"(","color":1}],"tasks":[],"created_at":5})";
  using server::Method;
  struct Case {
    awaitable<Response> (*handler)(State, Request&);
    Method method;
    std::string id;
    std::optional<std::string> body;
    int status;
    std::string answer;  // the body, or the problem's title
  };
  // The rows share one database, so their order matters. The refused renames come before the one
  // that succeeds, and the feed is read as `[]` before a post adds to it. The two refused posts
  // must store nothing, or the accepted one would not get number 1.
  const std::vector<Case> cases = {
      {rename_team, Method::Put, "01TEAM", R"({"title":"  "})", 400, "a team needs a name"},
      {rename_team, Method::Put, "01NOSUCHTEAM", R"({"title":"Q3"})", 404, "team not found"},
      {rename_team, Method::Put, "01TEAM", R"({"title":" Q3 "})", 200, team_json},
      {get_team, Method::Get, "01TEAM", std::nullopt, 200, team_json},
      {get_team, Method::Get, "01NOSUCHTEAM", std::nullopt, 404, "team not found"},
      {list_teams, Method::Get, "", std::nullopt, 200, "[" + team_json + "]"},
      {team_messages, Method::Get, "01TEAM", std::nullopt, 200, "[]"},
      {post_team_message, Method::Post, "01TEAM", R"({"text":"hi","to":"developer-9"})", 404,
       "team member not found"},
      {post_team_message, Method::Post, "01TEAM", R"({"text":" "})", 400, "the message is empty"},
      {post_team_message, Method::Post, "01TEAM", R"({"text":" hi ","to":null})", 204, ""},
      {team_messages, Method::Get, "01NOSUCHTEAM", std::nullopt, 200, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body.value_or("-"));
    server::PathParams params;
    // list_teams takes no path parameter, so its row has an empty id and the map stays empty.
    if (!c.id.empty()) params = {{"id", c.id}};
    const Response answer = call(c.handler, c.method, std::move(params), c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.status >= 400) {
      EXPECT_EQ(boost::json::parse(answer.body).at("title").as_string(), c.answer) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // Of the three posts one was accepted, so the feed holds one message. Its `to` was sent as null
  // and comes back as "lead", and the spaces around "hi" are kept, unlike those around the new
  // title.
  const Response feed = call(team_messages, Method::Get, {{"id", "01TEAM"}});
  const auto messages = boost::json::parse(feed.body).as_array();
  ASSERT_EQ(messages.size(), 1u);
  const auto& note = messages[0].as_object();
  EXPECT_EQ(note.at("seq").as_int64(), 1);
  EXPECT_EQ(note.at("from").as_string(), "you");
  EXPECT_EQ(note.at("to").as_string(), "lead");
  EXPECT_EQ(note.at("text").as_string(), " hi ");
  EXPECT_EQ(note.at("kind").as_string(), "note");
}

}  // namespace
}  // namespace kelvo::api::teams
