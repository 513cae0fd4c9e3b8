// The chat side of the session service that works without a chat agent: the
// stored transcript, its item numbers, the live chat process and the
// refusals of a message. (Chat processes themselves: chat_launch_test.cpp.)
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "core/app/tests/fixture.h"
#include "core/chat/chat_process.h"
#include "core/log/capture.h"
#include "core/process/process.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

// Sessions are stored as rows with a chosen status, in the one project that SetUp adds. A test
// puts items into the table either with store_item, past the service, or with chat_emit, as the
// service itself does.
class ChatTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  // A stored chat session with the given status.
  std::string stored(const std::string& status) { return stored_chat_session(project_.id, status, "claude-code", "/nowhere"); }

  // Takes the item as a raw database value rather than a ChatItem, so that a test can store text
  // that does not parse. The seq column is set apart from the number inside the JSON, and nothing
  // here checks that the two agree.
  void store_item(const std::string& id, std::int64_t seq, db::Value item_json) {
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute("INSERT INTO chat_item(session_id, seq, item_json, created_at) VALUES (?1, ?2, ?3, 0)",
                              {db::Value(id), db::Value(seq), std::move(item_json)}));
  }

  // The time follows from the number, at = 100 + seq, so item 4 has the time 104. JSON written by
  // hand must keep to this to compare equal.
  static std::string user_item(std::int64_t seq, const std::string& text) {
    return json::to_string(types::ChatItem{.seq = seq, .at = 100 + seq, .body = types::UserBody{text}});
  }

  types::Project project_;
};

TEST_F(ChatTest, TranscriptLeavesOutOnlyTheRowsThatCannotBeRead) {
  const std::string id = stored("idle");
  // Row 5 goes in before row 1, so the expected order 1, 4, 5 can only come from sorting by seq,
  // not from the order of insertion.
  store_item(id, 5, user_item(5, "last"));
  store_item(id, 1, user_item(1, "first"));
  store_item(id, 2, db::Value("{\"seq\": 2, \"at\""));              // cut short
  store_item(id, 3, db::Value(R"({"seq":3,"at":1,"kind":"gone"})"));  // no such kind
  // A member the type does not know is no reason to drop the row: the item is read without "extra"
  // and, written out again, equals user_item(4, "middle").
  store_item(id, 4, db::Value(R"({"seq":4,"at":104,"kind":"user","text":"middle","extra":[1]})"));
  {
    // A value of another storage class than text.
    auto conn = db_->lock();
    // SQLite does not convert a blob to suit the column's declared type, so this row reaches the
    // reader as a blob and has to be skipped like the broken ones.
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

  // An archived session can still be read: without stored items the result is an empty list, not
  // an error, whereas a message to such a session is refused.
  const auto archived = app_->chat->chat_items(stored("archived"));
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->empty());
}

TEST_F(ChatTest, MessageRefusalsComeInOrder) {
  const std::string live = stored("idle");
  const std::string archived = stored("archived");
  const std::string missing = "01NOSUCHSESSION00000000000";
  // With both flags false the error is neither of the two kinds; an empty text and a missing
  // worktree are refused that way.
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
      // A chat process starts in the session's worktree, which this one lacks.
      {live, "hello", "the session's worktree is missing (/nowhere)", false, false},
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
  // This session passed the checks for text, existence and archiving and failed only at the
  // worktree, yet even that leaves no event behind.
  EXPECT_EQ(event_kinds(live), std::vector<std::string>{}) << "a refused message records nothing";
}

TEST_F(ChatTest, ARewrittenItemKeepsItsFirstCreationTime) {
  const std::string id = stored("idle");
  // Joins creation time and JSON in one string per row, so a single comparison covers both columns
  // and the number of rows.
  auto stored_rows = [&] {
    auto conn = db_->lock();
    return conn
        ->query("SELECT created_at || ' ' || item_json FROM chat_item WHERE session_id = ?1", {db::Value(id)},
                [](const db::Row& r) { return r.text(0); })
        .value();
  };
  // All three items have the number 1 and so aim at the same row. The first emit creates it with
  // the item's time, 100; the second replaces the JSON but not the creation time, which would
  // otherwise become 250; the third passes false and leaves the row as it was.
  const types::ChatItem open{1, 100, types::ToolBody{"t1", "Read", nullptr, std::nullopt, false, false}};
  const types::ChatItem done{1, 250, types::ToolBody{"t1", "Read", nullptr, "body", false, true}};
  const types::ChatItem shown{1, 300, types::ToolBody{"t1", "Read", nullptr, "shown only", false, true}};
  app_->chat->chat_emit(id, open, true);
  app_->chat->chat_emit(id, done, true);
  app_->chat->chat_emit(id, shown, false);
  EXPECT_EQ(stored_rows(), std::vector<std::string>{"100 " + json::to_string(done)});
}

TEST_F(ChatTest, AFailedStoreIsLoggedAndTheItemStillPublished) {
  const std::string id = stored("idle");
  {
    auto conn = db_->lock();
    // Without the table the insert fails with an error that names it, which the log check looks
    // for. The connection is given back at the end of this block, before chat_emit needs the
    // database.
    ASSERT_TRUE(conn->execute_batch("DROP TABLE chat_item"));
  }
  log::Capture logs;
  auto sub = bus_->subscribe_since(std::nullopt);
  app_->chat->chat_emit(id, {1, 101, types::UserBody{"hello"}}, true);

  const auto warnings = logs.with_message("chat event");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].field("session"), id);
  EXPECT_NE(warnings[0].field("error").value_or("").find("chat_item"), std::string::npos);
  std::vector<std::string> published;
  // try_recv does not wait, so the item must have been published by the time chat_emit returned.
  // The loop ends at the first result that holds no event.
  for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
    if (const auto* e = std::get_if<types::ChatItemEvent>(&std::get<0>(r)->event)) {
      published.push_back(e->session_id + " " + json::to_string(e->item));
    }
  }
  EXPECT_EQ(published, std::vector<std::string>{id + " " + user_item(1, "hello")});

  // Nor is a number guessed without the stored maximum.
  const auto max = app_->chat->chat_max_seq(id);
  // An unreadable maximum is an error, not 0: numbering from 1 again could overwrite stored items.
  // No counter may stay registered either, since later calls would go on with it.
  ASSERT_FALSE(max);
  EXPECT_FALSE(app_->chat->item_counter(id));
  EXPECT_EQ(app_->sessions->procs().item_counter(id), nullptr);
}

TEST_F(ChatTest, ItemNumbersGoOnFromTheStoreAndAreNeverHandedOutTwice) {
  const std::string fresh = stored("idle");
  const auto empty = app_->chat->item_counter(fresh);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->load(), 1u);

  const std::string id = stored("idle");
  // With 7 as the highest stored number, the counter starts at 8.
  store_item(id, 7, user_item(7, "before"));
  const auto first = app_->chat->item_counter(id);
  ASSERT_TRUE(first) << first.error().message();
  chat::ChatProcess ended(nullptr, false, *first);
  // Its item is not stored yet (a streaming text is only published): a
  // counter read again from the table would give 8 once more.
  EXPECT_EQ(ended.take_seq(), 8u);
  const auto again = app_->chat->item_counter(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Both processes draw from the one shared counter, so their numbers interleave: after 8 the
  // newer process gets 9, and the ended one, still writing late, gets 10.
  chat::ChatProcess next(nullptr, false, *again);
  EXPECT_EQ(next.take_seq(), 9u);
  EXPECT_EQ(ended.take_seq(), 10u);
}

TEST_F(ChatTest, OnlyALiveChatProcessIsFound) {
  const std::string id = stored("idle");
  EXPECT_EQ(app_->chat->chat_proc(id), nullptr);
  const auto counter = app_->chat->item_counter(id);
  ASSERT_TRUE(counter);
  auto proc = std::make_shared<chat::ChatProcess>(nullptr, false, *counter);
  ASSERT_TRUE(app_->sessions->procs().track_chat(id, proc));
  EXPECT_EQ(app_->chat->chat_proc(id), proc);

  proc->kill();  // without a pid: only marked dead
  // chat_proc checks the handle's mark as well as the slot. Code that reads the slot directly can
  // be given a dead process and has to check for itself.
  EXPECT_EQ(app_->chat->chat_proc(id), nullptr);
  EXPECT_EQ(app_->sessions->procs().chat(id), proc) << "the dead handle stays in the slot";
}

TEST_F(ChatTest, InterruptWritesTheControlRequestToTheLiveProcessOnly) {
  const std::string id = stored("running");
  process::Command cat;
  // cat sends back whatever it reads, so the request written to the process's input can be read
  // from its output.
  cat.program = "cat";
  cat.stdin_mode = process::Stdin::piped;
  auto child = process::Child::spawn(cat, rt_.io().get_executor());
  ASSERT_TRUE(child) << child.error().message();
  auto proc = std::make_shared<chat::ChatProcess>(std::make_shared<process::Child>(std::move(*child)), true,
                                                  *app_->chat->item_counter(id));
  ASSERT_TRUE(app_->sessions->procs().track_chat(id, proc));

  ASSERT_TRUE(run(app_->agent->interrupt(id)));
  auto line = run(proc->child()->read_line());
  ASSERT_TRUE(line && *line);
  auto message = boost::json::parse(**line).as_object();
  // The id differs from call to call, so only its length is checked before a fixed one takes its
  // place for the comparison of the whole message.
  EXPECT_EQ(message.at("request_id").as_string().size(), 26u);
  message["request_id"] = "ID";
  EXPECT_EQ(json::to_string(boost::json::value(message)),
            R"({"request":{"subtype":"interrupt"},"request_id":"ID","type":"control_request"})");

  // A process marked dead is not written to, although its input is open.
  proc->mark_dead();
  const auto late = run(app_->agent->interrupt(id));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the agent is not running");
  // mark_dead does not end cat, so the test kills it and waits for it here.
  proc->kill();
  run(proc->child()->wait());
}

}  // namespace
}  // namespace kelvo::sessions::testing
