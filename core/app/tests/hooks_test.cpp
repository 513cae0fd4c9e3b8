#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

// Sessions stored directly, so that no agent of their own reports anything.
class HooksTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  std::string stored_session(const std::string& status, const std::string& token) {
    static int n = 0;
    const std::string id = "01HOOKSESSION0000000000000" + std::to_string(n++);
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at, last_error) "
        "VALUES (?1, ?2, 't', 't', 'codex', 'terminal', 'b', 'main', '/nowhere', ?3, ?4, 0, 0, 'old')",
        {db::Value(id), db::Value(project_.id), db::Value(status), db::Value(token)}));
    return id;
  }

  Result<void> hook(const std::string& token, const std::string& json) {
    return run(app_->hooks->hook(token, boost::json::parse(json)));
  }

  std::vector<std::string> hook_events(const std::string& id) {
    auto conn = db_->lock();
    return conn
        ->query("SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = 'hook' ORDER BY ts, rowid",
                {db::Value(id)}, [](const db::Row& r) { return r.text(0); })
        .value();
  }

  // Attention events published since `rx` subscribed.
  std::vector<types::SessionAttentionEvent> attentions(events::Subscription& sub) {
    std::vector<types::SessionAttentionEvent> out;
    for (;;) {
      auto r = sub.receiver.try_recv();
      if (r.index() != 0) break;
      if (auto* e = std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event)) out.push_back(*e);
    }
    return out;
  }

  types::Project project_;
};

TEST_F(HooksTest, StatusTransitions) {
  struct Case {
    const char* from;
    const char* payload;
    types::SessionStatus to;
    bool unread;
  } cases[] = {
      {"setting_up", R"({"hook_event_name":"SessionStart"})", types::SessionStatus::running, false},
      {"idle", R"({"hook_event_name":"SessionStart"})", types::SessionStatus::idle, false},
      {"idle", R"({"hook_event_name":"UserPromptSubmit"})", types::SessionStatus::running, false},
      {"running", R"({"hook_event_name":"Notification","message":"Allow?"})",
       types::SessionStatus::waiting_for_input, true},
      {"running", R"({"hook_event_name":"Stop"})", types::SessionStatus::idle, true},
      {"running", R"({"hook_event_name":"StopFailure"})", types::SessionStatus::idle, true},
      {"running", R"({"hook_event_name":"SessionEnd"})", types::SessionStatus::idle, false},
      {"running", R"({"hook_event_name":"stop"})", types::SessionStatus::running, false},
      {"running", R"({})", types::SessionStatus::running, false},
      {"running", R"([1,2])", types::SessionStatus::running, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = "token-" + std::to_string(n++);
    const std::string id = stored_session(c.from, token);
    ASSERT_TRUE(hook(token, c.payload)) << c.payload;
    const types::Session s = app_->sessions->get(id).value();
    EXPECT_EQ(s.status, c.to) << c.from << " " << c.payload;
    EXPECT_EQ(s.unread, c.unread) << c.payload;
    EXPECT_EQ(hook_events(id).size(), 1u);
  }
}

TEST_F(HooksTest, NotificationRaisesAttentionWithItsMessage) {
  const std::string id = stored_session("running", "tok");
  auto sub = bus_->subscribe_since(std::nullopt);
  ASSERT_TRUE(hook("tok", R"({"hook_event_name":"Notification","message":""})"));
  // Answered: the next notification is another question.
  ASSERT_TRUE(hook("tok", R"({"hook_event_name":"UserPromptSubmit"})"));
  ASSERT_TRUE(hook("tok", R"({"hook_event_name":"Notification"})"));
  const auto seen = attentions(sub);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].body, "The agent needs your input.");
  EXPECT_EQ(seen[1].kind, types::AttentionKind::needs_input);
  EXPECT_EQ(seen[1].title, "t");
  const types::Session s = app_->sessions->get(id).value();
  EXPECT_EQ(s.status, types::SessionStatus::waiting_for_input);
  EXPECT_EQ(s.last_error, std::nullopt) << "a status change clears the old message";
  EXPECT_TRUE(s.unread);
}

// Claude Code's notification of a dialog is told once in its turn (the
// screen's reading of the dialog counts too: the e2e tests of Claude's
// permission dialog). Its reminder a minute after a turn that it waits at
// its prompt asks nothing: the session keeps its status and a failed
// turn's message.
TEST_F(HooksTest, ANotificationTellsAQuestionOnceAndTheIdleReminderNothing) {
  const std::string asked = stored_session("running", "asked");
  const std::string failed = stored_session("idle", "failed");
  auto sub = bus_->subscribe_since(std::nullopt);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(hook("asked", R"({"hook_event_name":"Notification","notification_type":"permission_prompt",)"
                              R"("message":"Claude needs your permission to use Bash"})"));
  }
  ASSERT_TRUE(hook("failed", R"({"hook_event_name":"Notification","notification_type":"idle_prompt",)"
                             R"("message":"Claude is waiting for your input"})"));
  const auto seen = attentions(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].session_id, asked);
  EXPECT_EQ(seen[0].body, "Claude needs your permission to use Bash");
  EXPECT_EQ(app_->sessions->get(asked).value().status, types::SessionStatus::waiting_for_input);
  const types::Session s = app_->sessions->get(failed).value();
  EXPECT_EQ(s.status, types::SessionStatus::idle);
  EXPECT_EQ(s.last_error, std::optional<std::string>("old"));
  EXPECT_EQ(hook_events(failed), std::vector<std::string>{R"({"event":"Notification"})"});
}

// A message queued during Claude's turn is submitted with its own
// "UserPromptSubmit", and both turns end together with a "Stop" each
// (testing/fake-agents/fixtures/screens/claude/queued/hooks): one end, told
// once. Codex reports no prompts: each of its turn ends counts.
TEST_F(HooksTest, AQueuedMessageEndsItsTurnOnce) {
  const std::string claude = stored_session("running", "claude");
  const std::string codex = stored_session("running", "codex");
  auto sub = bus_->subscribe_since(std::nullopt);
  for (const char* event : {"UserPromptSubmit", "UserPromptSubmit", "Stop", "Stop", "UserPromptSubmit", "Stop"}) {
    ASSERT_TRUE(hook("claude", std::string(R"({"hook_event_name":")") + event + "\"}"));
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(hook("codex", R"({"type":"agent-turn-complete"})"));
  std::map<std::string, int> finished;
  for (const auto& a : attentions(sub)) finished[a.session_id] += a.kind == types::AttentionKind::finished;
  EXPECT_EQ(finished[claude], 2) << "the queued message's end, then the next turn's";
  EXPECT_EQ(finished[codex], 2);
  EXPECT_EQ(hook_events(claude).size(), 6u) << "every call is recorded";
}

// Claude reports a message sent during a turn as it queues it, and may run
// it as a turn of its own once the first one ended (two "Stop"s apart):
// the session keeps working through the first end and is told once, at the
// last. A prompt after a turn the user stopped (which reports no end)
// starts afresh.
TEST_F(HooksTest, AQueuedMessageRunAfterTheTurnKeepsTheSessionWorking) {
  const std::string id = stored_session("running", "queued");
  auto sub = bus_->subscribe_since(std::nullopt);
  for (const char* event : {"UserPromptSubmit", "UserPromptSubmit", "Stop"}) {
    ASSERT_TRUE(hook("queued", std::string(R"({"hook_event_name":")") + event + "\"}"));
  }
  EXPECT_TRUE(attentions(sub).empty()) << "the queued message's turn is still to come";
  EXPECT_EQ(app_->sessions->get(id).value().status, types::SessionStatus::running);
  ASSERT_TRUE(hook("queued", R"({"hook_event_name":"Stop"})"));
  auto told = attentions(sub);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, types::AttentionKind::finished);
  EXPECT_EQ(app_->sessions->get(id).value().status, types::SessionStatus::idle);

  // The turn over, the next prompt starts afresh: its own end is told.
  for (const char* event : {"UserPromptSubmit", "Stop"}) {
    ASSERT_TRUE(hook("queued", std::string(R"({"hook_event_name":")") + event + "\"}"));
  }
  told = attentions(sub);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, types::AttentionKind::finished);
}

// One failure reported twice by the hooks (once cut short) is told once;
// another failure is told, and so is the same failure of the next
// message's turn. The turn decides from what it told, not from the
// session's stored message: that message stands for other failures too.
TEST_F(HooksTest, AFailureToldIsNotToldAgain) {
  const std::string banner =
      "API Error: 529 Overloaded. This is a server-side issue, usually temporary \u2014 try again in a moment.";
  const std::string id = stored_session("running", "tok");
  auto sub = bus_->subscribe_since(std::nullopt);
  const auto failure = [&](const std::string& words) {
    return hook("tok", R"({"hook_event_name":"StopFailure","error":"overloaded","last_assistant_message":")" + words +
                           R"("})");
  };
  ASSERT_TRUE(failure(banner));
  ASSERT_EQ(attentions(sub).size(), 1u);
  ASSERT_TRUE(failure(banner));
  ASSERT_TRUE(failure("API Error: 529 Overloaded."));
  EXPECT_TRUE(attentions(sub).empty());
  ASSERT_TRUE(hook("tok", R"({"hook_event_name":"StopFailure","error":"rate_limit",)"
                          R"x("last_assistant_message":"API Error: Request rejected (429)"})x"));
  auto seen = attentions(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "API Error: Request rejected (429)");

  // A stored message with the same words is no reason to keep quiet.
  const std::string quiet = stored_session("idle", "quiet");
  ASSERT_TRUE(app_->sessions->report(quiet, Signal::ScreenError, banner));
  ASSERT_TRUE(hook("quiet", R"({"hook_event_name":"StopFailure","error":"overloaded","last_assistant_message":")" +
                                banner + R"("})"));
  seen = attentions(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, banner);

  // The next message's turn fails alike: told.
  ASSERT_TRUE(hook("tok", R"({"hook_event_name":"UserPromptSubmit"})"));
  ASSERT_TRUE(failure(banner));
  seen = attentions(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, banner);
}

// A turn that ended in an error ends the turn too, and says why: the text
// becomes the session's message, the timeline entry's error and the body of
// an `error` attention.
TEST_F(HooksTest, AFailedTurnEndsTheTurnWithItsError) {
  struct Case {
    const char* payload;
    std::string text;
  } cases[] = {
      // As Claude Code sends it when it cannot reach its service.
      {R"({"hook_event_name":"StopFailure","error":"authentication_failed",)"
       R"("last_assistant_message":"Not logged in \u00b7 Please run /login"})",
       "Not logged in \u00b7 Please run /login"},
      {R"({"hook_event_name":"StopFailure","error":"rate_limit","error_details":"429 Too many requests",)"
       R"("last_assistant_message":"API Error"})",
       "429 Too many requests"},
      {R"({"hook_event_name":"StopFailure","error":{"message":"overloaded"}})", "overloaded"},
      {R"({"hook_event_name":"StopFailure","message":"boom","error":"server_error"})", "boom"},
      {R"({"hook_event_name":"StopFailure","error_details":"","error":"server_error"})", "server_error"},
      {R"({"hook_event_name":"StopFailure","error":7})", "The agent's turn failed."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string token = "fail-" + std::to_string(n++);
    const std::string id = stored_session("running", token);
    auto sub = bus_->subscribe_since(std::nullopt);
    ASSERT_TRUE(hook(token, c.payload));
    const types::Session s = app_->sessions->get(id).value();
    EXPECT_EQ(s.status, types::SessionStatus::idle);
    EXPECT_EQ(s.last_error, c.text);
    EXPECT_TRUE(s.unread);
    boost::json::object entry{{"error", c.text}, {"event", "StopFailure"}};
    EXPECT_EQ(hook_events(id), std::vector<std::string>{boost::json::serialize(entry)});
    const auto seen = attentions(sub);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, types::AttentionKind::error);
    EXPECT_EQ(seen[0].body, c.text);
  }
}

TEST_F(HooksTest, CodexTurnCompleteIsAStopAndRecordsTheThread) {
  const std::string id = stored_session("running", "codex-token");
  auto sub = bus_->subscribe_since(std::nullopt);
  ASSERT_TRUE(hook("codex-token", R"({"type":"agent-turn-complete","thread-id":"th_123","session_id":"x"})"));
  EXPECT_EQ(app_->sessions->load(id)->agent_session_id, "th_123");
  EXPECT_EQ(app_->sessions->get(id)->status, types::SessionStatus::idle);
  EXPECT_EQ(hook_events(id), std::vector<std::string>{R"({"event":"Stop"})"});
  const auto seen = attentions(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, types::AttentionKind::finished);
  EXPECT_EQ(seen[0].body, "Finished \u2014 ready for review.");

  // The first id reported wins.
  ASSERT_TRUE(hook("codex-token", R"({"hook_event_name":"SessionStart","session_id":"other"})"));
  EXPECT_EQ(app_->sessions->load(id)->agent_session_id, "th_123");
}

TEST_F(HooksTest, AgentIdsThatCannotBeFileNamesAreNotRecorded) {
  struct Case {
    const char* payload;
    std::optional<std::string> recorded;
  } cases[] = {
      {R"({"session_id":"../../etc/passwd"})", std::nullopt},
      {R"({"session_id":"-rf"})", std::nullopt},
      {R"({"session_id":"a b"})", std::nullopt},
      {R"({"thread-id":"","session_id":"fine"})", std::nullopt},  // an empty thread id stops the search
      {R"({"thread-id":7,"session_id":"fine.1_x-y"})", "fine.1_x-y"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = "ids-" + std::to_string(n++);
    const std::string id = stored_session("running", token);
    ASSERT_TRUE(hook(token, c.payload));
    EXPECT_EQ(app_->sessions->load(id)->agent_session_id, c.recorded) << c.payload;
  }
  const std::string long_id(129, 'a');
  const std::string id = stored_session("running", "long");
  ASSERT_TRUE(hook("long", R"({"session_id":")" + long_id + R"("})"));
  EXPECT_EQ(app_->sessions->load(id)->agent_session_id, std::nullopt);
}

TEST_F(HooksTest, UnknownAndArchivedTokensAreRefused) {
  const std::string id = stored_session("running", "live");
  auto unknown = hook("nope", R"({"hook_event_name":"Stop"})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_not_found());
  EXPECT_EQ(unknown.error().message(), "session not found");

  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("UPDATE session SET status = 'archived', archived_at = 1 WHERE id = ?1",
                              {db::Value(id)}));
  }
  auto archived = hook("live", R"({"hook_event_name":"UserPromptSubmit"})");
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().is_not_found());
  EXPECT_TRUE(hook_events(id).empty());

  // Nor does any other status change reach an archived session.
  app_->sessions->set_status(id, types::SessionStatus::running);
  EXPECT_EQ(app_->sessions->get(id)->status, types::SessionStatus::archived);
}

}  // namespace
}  // namespace kelvo::sessions::testing
