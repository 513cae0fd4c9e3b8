// A chat turn whose items the database does not keep (a full disk): the
// user's message is refused before the agent has it, and what the agent
// answers that cannot be kept is told as the turn's failure rather than
// vanishing from the transcript.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/chat/chat.h"

namespace kelvo::sessions::testing {
namespace {

class ChatStorageTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
    setenv("FAKE_AGENT_RULES", (tmp_.path() / "rules.json").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_AGENT_RULES");
    ServiceTest::TearDown();
  }

  // From now on the database takes no new page: a write that needs one
  // fails as on a full disk. `room` gives it back.
  void fill() { ASSERT_TRUE(db_->lock()->execute_batch("PRAGMA max_page_count = 1")); }
  void room() { ASSERT_TRUE(db_->lock()->execute_batch("PRAGMA max_page_count = 1073741823")); }

  std::vector<types::ChatItem> items(const std::string& id) {
    auto all = app_->chat->chat_items(id);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<types::ChatItem>{};
  }
  // The lines the fake agent read.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& r : fake_agent_log("claude", "input")) out.emplace_back(r.at("text").as_string());
    return out;
  }
  Result<void> send(const std::string& id, const std::string& text) { return run(app_->chat->chat_send(id, text)); }

  types::Project project_;
};

TEST_F(ChatStorageTest, AMessageWhoseItemCannotBeKeptNeverReachesTheAgent) {
  const std::string id = stored_chat_session(project_.id, "idle");
  ASSERT_TRUE(send(id, "hello"));
  wait_until([&] { return items(id).size() == 3; }, "the first turn");
  wait_status(id, types::SessionStatus::idle);

  fill();
  const std::string big(200000, 'x');
  const auto refused = send(id, big);
  room();
  ASSERT_FALSE(refused) << "the message was taken";
  EXPECT_EQ(refused.error().fault(), Fault::disk_full) << refused.error().message();
  for (const std::string& line : inputs()) EXPECT_EQ(line.find(big), std::string::npos) << "the agent got it";
  EXPECT_EQ(items(id).size(), 3u);
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::idle);

  // With room again the next message goes through as ever.
  ASSERT_TRUE(send(id, "again"));
  wait_until([&] { return items(id).size() == 6; }, "the next turn");
}

// An agent run once per message gets the message on its command line: it is
// never started with a message that cannot be kept.
TEST_F(ChatStorageTest, ATurnOfAnAgentRunPerMessageIsNotStartedWithAMessageThatCannotBeKept) {
  const std::string id = stored_chat_session(project_.id, "idle", "codex");
  fill();
  const auto refused = send(id, std::string(200000, 'x'));
  room();
  ASSERT_FALSE(refused) << "the message was taken";
  EXPECT_EQ(refused.error().fault(), Fault::disk_full) << refused.error().message();
  EXPECT_TRUE(fake_agent_log("codex", "start").empty()) << "the agent was started with it";
  EXPECT_TRUE(items(id).empty());
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::idle);
}

TEST_F(ChatStorageTest, AReplyThatCannotBeKeptFailsItsTurnSayingWhy) {
  const fs::path go = tmp_.path() / "go";
  std::ofstream(tmp_.path() / "rules.json") << boost::json::serialize(boost::json::object{
      {"chat", boost::json::array{boost::json::object{
                   {"match", "tell me"}, {"reply", std::string(200000, 'y')}, {"wait", go.string()}}}}});
  const std::string id = stored_chat_session(project_.id, "idle");
  auto sub = bus_->subscribe_since(std::nullopt);
  ASSERT_TRUE(send(id, "tell me everything"));
  wait_until([&] { return !inputs().empty(); }, "the agent to read the message");

  fill();
  std::ofstream{go};
  std::optional<types::SessionAttentionEvent> told;
  wait_until(
      [&] {
        for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
          const auto* e = std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event);
          if (e && e->session_id == id) told = *e;
        }
        return told.has_value();
      },
      "the turn's end");
  room();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, types::AttentionKind::error);
  EXPECT_EQ(told->body,
            "Part of this turn could not be saved (the disk holding the data folder is full), so the transcript is "
            "missing it.");
  const types::Session after = wait_status(id, types::SessionStatus::idle);
  EXPECT_EQ(after.last_error, told->body);
}

}  // namespace
}  // namespace kelvo::sessions::testing
