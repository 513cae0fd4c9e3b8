// The chat side of the session service that works without a chat agent: the
// stored transcript and the refusals of a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/tests/fixture.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

class ChatTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  // A stored chat session with the given status.
  std::string stored(const std::string& status) {
    static int n = 0;
    const std::string id = "01CHATSESSION0000000000000" + std::to_string(n++);
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, 't', 't', 'claude-code', 'chat', 'b', 'main', '/nowhere', ?3, ?1, 0, 0, ?4)",
        {db::Value(id), db::Value(project_.id), db::Value(status),
         status == "archived" ? db::Value(std::int64_t{1}) : db::Value()}));
    return id;
  }

  void store_item(const std::string& id, std::int64_t seq, db::Value item_json) {
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute("INSERT INTO chat_item(session_id, seq, item_json, created_at) VALUES (?1, ?2, ?3, 0)",
                              {db::Value(id), db::Value(seq), std::move(item_json)}));
  }

  static std::string user_item(std::int64_t seq, const std::string& text) {
    return json::to_string(types::ChatItem{.seq = seq, .at = 100 + seq, .body = types::UserBody{text}});
  }

  types::Project project_;
};

TEST_F(ChatTest, TranscriptLeavesOutOnlyTheRowsThatCannotBeRead) {
  const std::string id = stored("idle");
  store_item(id, 5, user_item(5, "last"));
  store_item(id, 1, user_item(1, "first"));
  store_item(id, 2, db::Value("{\"seq\": 2, \"at\""));              // cut short
  store_item(id, 3, db::Value(R"({"seq":3,"at":1,"kind":"gone"})"));  // no such kind
  store_item(id, 4, db::Value(R"({"seq":4,"at":104,"kind":"user","text":"middle","extra":[1]})"));
  {
    // A value of another storage class than text.
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO chat_item(session_id, seq, item_json, created_at) VALUES (?1, 6, x'7b7d', 0)", {db::Value(id)}));
  }

  const auto items = app_->chat->chat_items(id);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> got;
  for (const auto& item : *items) got.push_back(json::to_string(item));
  EXPECT_EQ(got, (std::vector<std::string>{user_item(1, "first"), user_item(4, "middle"), user_item(5, "last")}));
}

TEST_F(ChatTest, TranscriptOfAnUnknownOrNonChatSession) {
  const auto unknown = app_->chat->chat_items("01NOSUCHSESSION00000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_not_found());
  EXPECT_EQ(unknown.error().message(), "session not found");

  const auto archived = app_->chat->chat_items(stored("archived"));
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->empty());
}

TEST_F(ChatTest, MessageRefusalsComeInOrder) {
  const std::string live = stored("idle");
  const std::string archived = stored("archived");
  const std::string missing = "01NOSUCHSESSION00000000000";
  struct Case {
    std::string session;
    std::string text;
    std::string message;
    bool not_found;
    bool conflict;
  };
  const std::vector<Case> cases = {
      // Emptiness is decided before the session is looked up.
      {missing, " \n\t ", "the message is empty", false, false},
      {archived, "", "the message is empty", false, false},
      {missing, "hello", "session not found", true, false},
      {archived, "  hello  ", "the session is archived", false, true},
      // Chat agents cannot run in this build: a live session refuses plainly.
      {live, "hello", "chat sessions are not supported yet; use terminal mode", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + " <" + c.text + ">");
    const auto sent = run(app_->chat->chat_send(c.session, c.text));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.message);
    EXPECT_EQ(sent.error().is_not_found(), c.not_found);
    EXPECT_EQ(sent.error().is_conflict(), c.conflict);
  }
  // Input to a chat session takes the same road.
  const auto input = run(app_->agent->send_input(archived, "hello"));
  ASSERT_FALSE(input);
  EXPECT_TRUE(input.error().is_conflict());
  EXPECT_EQ(event_kinds(live), std::vector<std::string>{}) << "a refused message records nothing";
}

}  // namespace
}  // namespace kelvo::sessions::testing
