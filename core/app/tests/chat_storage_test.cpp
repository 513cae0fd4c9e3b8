// A chat turn whose items the database does not keep (a full disk): the
// user's message is refused before the agent has it, and what the agent
// answers that cannot be kept is told as the turn's failure rather than
// vanishing from the transcript.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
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
    sub_.emplace(bus_->subscribe_since(std::nullopt));
  }
  void TearDown() override {
    if (other_) free_database();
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

  // Another program holds the database: every write is refused, at once
  // rather than after the usual five seconds. `free_database` lets go.
  void hold_database() {
    ASSERT_TRUE(db_->lock()->execute_batch("PRAGMA busy_timeout = 20"));
    ASSERT_EQ(sqlite3_open((data_ / "kelvo.db").c_str(), &other_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other_);
  }
  void free_database() {
    ASSERT_EQ(sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other_);
    other_ = nullptr;
    ASSERT_TRUE(db_->lock()->execute_batch("PRAGMA busy_timeout = 5000"));
  }
  // Sends `message`, which the agent answers once the file `go` is there,
  // and lets it answer while the database is held; waits until the turn's
  // end was told.
  void answer_while_held(const std::string& id, const std::string& message) {
    const fs::path go = tmp_.path() / "go";
    std::ofstream(tmp_.path() / "rules.json") << boost::json::serialize(boost::json::object{
        {"chat", boost::json::array{boost::json::object{{"match", message}, {"reply", "the answer"},
                                                        {"wait", go.string()}}}}});
    ASSERT_TRUE(send(id, message));
    wait_until([&] { return !inputs().empty(); }, "the agent to read the message");
    hold_database();
    std::ofstream{go};
    attentions(id, 1);
    ASSERT_FALSE(told_.empty());
    EXPECT_EQ(told_[0].body, kHeld);
    EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::running) << "nothing could be stored";
  }
  // Waits for the session's `n`-th attention since the first call.
  void attentions(const std::string& id, std::size_t n) {
    wait_until(
        [&] {
          for (auto r = sub_->receiver.try_recv(); r.index() == 0; r = sub_->receiver.try_recv()) {
            const auto* e = std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event);
            if (e && e->session_id == id) told_.push_back(*e);
          }
          return told_.size() >= n;
        },
        std::to_string(n) + " attentions");
  }

  static constexpr const char* kHeld =
      "Part of this turn could not be saved (the database is locked by another program), so the transcript is "
      "missing it.";
  sqlite3* other_ = nullptr;
  std::optional<events::Subscription> sub_;  // from the start
  std::vector<types::SessionAttentionEvent> told_;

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

// The agent answers while another program holds the database: nothing of
// the answer, nor the turn's end, can be stored. Told at once all the same,
// the end is written once the database is free again: the session follows
// it (`idle`, the loss as its error), the transcript says what was lost,
// and the end is told again for whoever acts on it (a card).
TEST_F(ChatStorageTest, AnAnswerThatCameWhileTheDatabaseWasHeldEndsItsTurnOnceItIsFree) {
  const std::string id = stored_chat_session(project_.id, "idle");
  answer_while_held(id, "tell me everything");
  const std::size_t before = items(id).size();

  free_database();
  const types::Session after = wait_status(id, types::SessionStatus::idle);
  EXPECT_EQ(after.last_error, kHeld);
  attentions(id, 2);
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[1].kind, types::AttentionKind::error);
  EXPECT_EQ(told_[1].body, kHeld);
  const std::vector<types::ChatItem> kept = items(id);
  ASSERT_EQ(kept.size(), before + 2) << "the turn's end and what tells the loss";
  EXPECT_TRUE(std::holds_alternative<types::TurnEndBody>(kept[before].body));
  const auto* notice = std::get_if<types::NoticeBody>(&kept[before + 1].body);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, kHeld);
  EXPECT_EQ(notice->level, "error");
}

// A message sent once the database is free starts a turn before the lost
// end is written: that end then keeps what it lost in the transcript but
// leaves the session working on the newer turn, whose own end tells.
TEST_F(ChatStorageTest, ALostEndWrittenAtLastLeavesANewerTurnWorking) {
  const std::string id = stored_chat_session(project_.id, "idle");
  answer_while_held(id, "tell me everything");
  free_database();
  ASSERT_TRUE(send(id, "hang"));  // a turn that runs until stopped
  wait_until(
      [&] {
        const auto kept = items(id);
        return std::any_of(kept.begin(), kept.end(), [](const types::ChatItem& i) {
          return std::holds_alternative<types::NoticeBody>(i.body);
        });
      },
      "the lost end written");
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::running);
  EXPECT_TRUE(app_->chat->turn_running(id));
}

}  // namespace
}  // namespace kelvo::sessions::testing
