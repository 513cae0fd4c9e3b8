// Cards on a project's board through the built binary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

// Gives each test a project of its own, since gtest builds a new fixture per test. `create` hands
// back the raw reply, for tests that look at a refusal or the exact body; `created` is for cards a
// test only needs in order to go on.
class HttpCardsTest : public CoreTest {
 protected:
  void SetUp() override {
    // Overriding `SetUp` replaces the base's, which would not run without this call.
    CoreTest::SetUp();
    pid = text_of(add_project("repo"), "id");
  }

  Reply create(const std::string& body) { return api->post("/api/v1/projects/" + pid + "/cards", body); }

  json::object created(const std::string& body) {
    auto r = create(body);
    EXPECT_EQ(r.status, 200) << r.body;
    // A refused card becomes an empty object, so an error body is never parsed as a card. A
    // caller's `at()` then throws, and gtest reports that as a further failure.
    return r.status == 200 ? r.json().as_object() : json::object{};
  }


  std::string pid;
};

TEST_F(HttpCardsTest, ACardIsCreatedNumberedAndDeleted) {
  auto r = create(R"({"title":"  Fix login  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto card = r.json().as_object();
  // Kept as JSON text so that it can be put into the expected body unchanged. It is used for
  // `updated_at` too, which makes the two equal on a new card.
  const std::string created_at = json::serialize(card.at("created_at"));
  // Comparing the whole text fixes the field order, the nulls that must be written out and the
  // absence of further fields. The title also shows that outer spaces are trimmed.
  EXPECT_EQ(r.body, R"({"id":")" + text_of(card, "id") + R"(","project_id":")" + pid +
                        R"(","number":1,"title":"Fix login","body":"","status":"backlog","position":1,)"
                        R"("assignee":null,"session_id":null,"blocked":null,"created_by":"you","comments":0,)"
                        R"("created_at":)" +
                        created_at + R"(,"updated_at":)" + created_at +
                        R"(,"done_at":null,"source":null,"external_id":null,"external_url":null})");
  EXPECT_EQ(read_db("SELECT n FROM usage_count WHERE key = 'card_created'"), "1");

  auto second = created(R"({"title":"Second"})");
  EXPECT_EQ(second.at("number"), 2);
  auto deleted = api->send("DELETE", "/api/v1/cards/" + text_of(second, "id"));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  // A deleted card's number is not given out again: after 1 and 2, with 2 deleted, the next card
  // is 3.
  EXPECT_EQ(created(R"({"title":"Third"})").at("number"), 3);

  auto again = api->send("DELETE", "/api/v1/cards/" + text_of(second, "id"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.title(), "card not found");
  EXPECT_EQ(api->get("/api/v1/cards/" + text_of(second, "id") + "/comments").status, 404);
}

TEST_F(HttpCardsTest, RefusalsWriteNothing) {
  const std::string other = text_of(add_project("other"), "id");
  // Written straight to the database, so `max` is a real teammate, but of the other project.
  // Assigning him must give the same 404 as the unknown `nope`.
  write_db("INSERT INTO teammate(id, owner_ref, project_id, name, role, color, created_at) VALUES ('max', '', '" +
           other + "', 'Max', 'developer', 1, 1)");
  struct Case {
    const char* body;
    int status;
    std::string title;
  };
  // Status names are case-sensitive: "Ready" is refused although "ready" is one of the two
  // allowed.
  const Case cases[] = {
      {R"({"title":"x","status":"Ready"})", 400, "new cards go to backlog or ready"},
      {R"({"title":"   "})", 400, "give the card a title"},
      {R"({"title":"x","assignee":"nope"})", 404, "teammate not found"},
      {R"({"title":"x","assignee":"max"})", 404, "teammate not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.title(), c.title);
  }
  auto missing = create("{}");
  EXPECT_EQ(missing.status, 422);
  // "text/plain" is ten characters long, so a charset after it does not matter here.
  EXPECT_EQ(missing.header("content-type").value_or("").substr(0, 10), "text/plain");
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 2");

  // Nothing took a number.
  auto card = created(R"({"title":"Only"})");
  // Five requests were refused before this one, yet the first card stored still gets number 1.
  EXPECT_EQ(card.at("number"), 1);
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM card"), "1");

  const std::string target = "/api/v1/cards/" + text_of(card, "id");
  // "active" is a known status that a patch may not set, while "Ready" is no status at all. Both
  // give 400, so only the titles tell the two refusals apart.
  auto active = api->patch(target, R"({"status":"active"})");
  EXPECT_EQ(active.status, 400);
  EXPECT_EQ(active.title(), "cards become active when a teammate takes them");
  auto unknown = api->patch(target, R"({"status":"Ready"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.title(), "unknown status Ready");
  // An empty patch is accepted and returns the card as it stands. Zero comments shows that the two
  // refused moves left no trace, as a move that succeeds adds a comment.
  auto same = api->patch(target, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  auto now = same.json().as_object();
  EXPECT_EQ(text_of(now, "status"), "backlog");
  EXPECT_EQ(now.at("comments"), 0);
  EXPECT_EQ(now.at("number"), 1);
}

// Each move writes one comment, so the count is 1 after done and 2 after the way back. `done_at`
// is an integer only while the card is done and returns to null.
TEST_F(HttpCardsTest, MovingToDoneAndBack) {
  auto card = created(R"({"title":"Ship"})");
  const std::string target = "/api/v1/cards/" + text_of(card, "id");
  auto done = api->patch(target, R"({"status":"done"})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(done.json().at("done_at").is_int64());
  auto comments = api->get(target + "/comments");
  ASSERT_EQ(comments.status, 200);
  auto list = comments.array();
  // An ASSERT, because `list[0]` is read below.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text_of(list[0], "author"), "kelvo");
  EXPECT_EQ(text_of(list[0], "text"), "Moved to done by you.");
  EXPECT_EQ(text_of(list[0], "kind"), "comment");
  EXPECT_EQ(list[0].at("undone"), false);

  auto back = api->patch(target, R"({"status":"backlog"})");
  ASSERT_EQ(back.status, 200);
  EXPECT_TRUE(back.json().at("done_at").is_null());
  EXPECT_EQ(back.json().at("comments"), 2);

  // The comment about the move has kind "comment", so undoing it is refused with 400, whereas an
  // id that matches no comment is answered as not found.
  auto plain = text_of(list[0], "id");
  auto undo = api->post_empty(target + "/comments/" + plain + "/undo");
  EXPECT_EQ(undo.status, 400);
  EXPECT_EQ(undo.title(), "only a remembered note can be undone");
  EXPECT_EQ(api->post_empty(target + "/comments/01NOCOMMENT000000000000000/undo").title(), "comment not found");
}

TEST_F(HttpCardsTest, TheAutoPickupSwitchReadsItsBody) {
  auto missing = api->put("/api/v1/projects/" + pid + "/board/auto", "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `on` at line 1 column 2");
  // The pattern matches the switch of any project, so neither adding the project nor the refused
  // request may have written a row.
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM kv WHERE key LIKE 'board_auto:%'"), "0");

  // Opened before the switch is changed, so that the event this change sends cannot be missed.
  EventStream events(*core);
  auto off = api->put("/api/v1/projects/" + pid + "/board/auto", R"({"on":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json().at("auto_pickup"), json::value(false));
  // Read again from the board, to show that the new value was kept and not only echoed in the
  // reply.
  EXPECT_EQ(api->get("/api/v1/projects/" + pid + "/board").json().at("auto_pickup"), json::value(false));
  // One board_updated for this project, and nothing after it but what a
  // later change brings.
  auto seen = events.until("board_updated");
  ASSERT_FALSE(seen.empty());
  auto on = api->put("/api/v1/projects/" + pid + "/board/auto", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  auto next = events.until("board_updated");
  ASSERT_FALSE(next.empty());
  for (std::size_t i = 0; i + 1 < next.size(); ++i) EXPECT_NE(text_of(next[i], "type"), "board_updated");
}

}  // namespace
}  // namespace kelvo::e2e
