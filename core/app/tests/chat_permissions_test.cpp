// Answering a Claude Code chat agent's permission requests, and changing a
// chat session's permission mode, model and effort, over the fake `claude`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/chat/chat_process.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

using types::SessionStatus;

// Each test drives the chat service through these helpers and then checks both of its sides: the
// stored items and session row, and the log of lines the fake has read. The fake runs as a process
// of its own, so a test waits for the log to grow before it compares a line.
class ChatPermissionsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  // A stored idle Claude Code chat session working in a folder of its own.
  std::string stored() { return stored_chat_session(project_.id, "idle"); }

  std::vector<boost::json::object> fake_log(const std::string& event) { return fake_agent_log("claude", event); }

  // The lines the fake read, as they came.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& record : fake_log("input")) out.emplace_back(record.at("text").as_string());
    return out;
  }

  // The last line the fake read, with a generated request id replaced by "ID".
  std::string last_request() {
    // The log is read once, so the empty check and lines.back() look at the same list.
    const std::vector<std::string> lines = inputs();
    if (lines.empty()) return "<none>";
    auto value = boost::json::parse(lines.back()).as_object();
    // The id is replaced only where there is one. A line without it stays without it and fails a
    // comparison that expects "ID".
    if (value.contains("request_id")) value["request_id"] = "ID";
    return json::to_string(boost::json::value(value));
  }


  // A failed load is recorded with EXPECT, since gtest's ASSERT needs a function returning void;
  // the caller then goes on with an empty list.
  std::vector<types::ChatItem> items(const std::string& id) {
    auto all = app_->chat->chat_items(id);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<types::ChatItem>{};
  }

  // The permission item of `request_id`, as stored.
  std::optional<types::PermissionBody> permission(const std::string& id, const std::string& request_id) {
    for (const auto& item : items(id)) {
      // `p` points into the temporary list that items() returned, so the body is handed back as a
      // copy.
      if (const auto* p = std::get_if<types::PermissionBody>(&item.body); p && p->request_id == request_id) return *p;
    }
    return std::nullopt;
  }

  Result<void> send(const std::string& id, const std::string& text) { return run(app_->chat->chat_send(id, text)); }

  Result<void> answer(const std::string& id, const std::string& request_id, const std::string& decision) {
    types::PermissionAnswer a;
    a.request_id = request_id;
    a.decision = decision;
    return run(app_->chat->answer_permission(id, std::move(a)));
  }

  // Model and effort travel together, so a call that leaves out the effort sends an empty one.
  Result<void> set_model(const std::string& id, const std::string& model, const std::string& effort = "") {
    return run(app_->chat->set_model(id, types::SetModel{model, effort}));
  }

  // A session whose agent waits for the answer to "perm-bash".
  std::string asking() {
    const std::string id = stored();
    EXPECT_TRUE(send(id, "ask-bash"));
    // The status shows that the request has been taken in. Answering before that could find
    // nothing pending.
    wait_status(id, SessionStatus::waiting_for_input);
    return id;
  }

  // Waits until the session's process has gone, stopped or ended.
  void wait_ended(const std::string& id) {
    wait_until(
        [&] {
          const auto kinds = event_kinds(id);
          // The exit event is looked for in the session's whole history, so this fits a session's
          // first process: after a second launch the old event would satisfy it at once.
          return std::find(kinds.begin(), kinds.end(), "agent_exited") != kinds.end();
        },
        "the agent's end");
  }

  types::Project project_;
};

// The test goes through the life of one request: three refused answers, one accepted "always", and
// a repeat that comes too late.
TEST_F(ChatPermissionsTest, AnAnswerIsRelayedOnceAndARefusedOneLeavesTheRequestAnswerable) {
  const std::string id = asking();
  ASSERT_TRUE(permission(id, "perm-bash"));

  // Refusals that touch nothing: the request stays pending, nothing is written.
  struct Refusal {
    const char* request_id;
    const char* decision;
    const char* message;
    // Selects the expected kind of error: true for not found, false for invalid input. The loop
    // checks both, so a refusal must be the one kind and not the other.
    bool not_found;
  } refusals[] = {
      {"perm-bash", "Allow", "unknown decision Allow", false},
      {"perm-bash", "yes", "unknown decision yes", false},
      {"perm-other", "allow", "permission request not found", true},
  };
  // The log already holds the message that led to the request, so later counts are compared with
  // this one and not with zero.
  const std::size_t read_before = inputs().size();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.decision);
    const auto refused = answer(id, r.request_id, r.decision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), r.message);
    EXPECT_EQ(refused.error().is_not_found(), r.not_found);
    EXPECT_EQ(refused.error().is_invalid(), !r.not_found);
  }
  EXPECT_EQ(inputs().size(), read_before);
  EXPECT_EQ(app_->sessions->load(id)->session.status, SessionStatus::waiting_for_input);

  // Subscribed before the answer is given, so the status updates it causes are waiting in the
  // queue for the loop below.
  auto sub = bus_->subscribe_since(std::nullopt);
  ASSERT_TRUE(answer(id, "perm-bash", "always"));
  wait_until([&] { return inputs().size() == read_before + 1; }, "the answer");
  // On the wire "always" becomes the behavior "allow" with a rule under updatedPermissions. The
  // stored item keeps the user's own word, as the check after this one shows.
  EXPECT_EQ(inputs().back(),
            R"({"response":{"request_id":"perm-bash","response":{"behavior":"allow",)"
            R"("updatedInput":{"command":"make test"},"updatedPermissions":[{"behavior":"allow","type":"addRules"}]},)"
            R"("subtype":"success"},"type":"control_response"})");
  const auto answered = permission(id, "perm-bash");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->decision, "always");

  // The session left waiting for input: back to `running`, then the fake's
  // reply ends the turn. An update carries the session as it is when it is
  // sent, so on a slow machine the turn may be over before the first one
  // reads it: no update may still show the session waiting.
  std::vector<SessionStatus> published;
  wait_until(
      [&] {
        // Index 0 of the result holds an event; any other index ends this round. What was read
        // stays in `published` over the rounds, so the search for `idle` covers all of it.
        for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
          const auto* e = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event);
          if (e && e->session.id == id) published.push_back(e->session.status);
        }
        return std::find(published.begin(), published.end(), SessionStatus::idle) != published.end();
      },
      "the turn's end");
  for (const SessionStatus status : published) {
    EXPECT_TRUE(status == SessionStatus::running || status == SessionStatus::idle) << static_cast<int>(status);
  }

  // The decision is a known one and the process outlives its turn, so this refusal is about the
  // request, which the first answer used up.
  const auto again = answer(id, "perm-bash", "allow");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "permission request not found");
  EXPECT_TRUE(again.error().is_not_found());
}

TEST_F(ChatPermissionsTest, WithoutALiveProcessThereIsNothingToAnswer) {
  const std::string id = stored();
  // Both the known and the unknown decision get the same message: the live process is looked for
  // before the decision is checked.
  for (const char* decision : {"allow", "Allow"}) {
    const auto refused = answer(id, "perm-bash", decision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the agent is not running; send a message to restart it");
    EXPECT_TRUE(refused.error().is_invalid());
  }
}

TEST_F(ChatPermissionsTest, AnAnswerThatCannotBeWrittenLeavesTheRequestPending) {
  const std::string id = stored();
  // A process whose input is gone, with a request parked.
  auto proc = std::make_shared<chat::ChatProcess>(nullptr, false, *app_->chat->item_counter(id));
  // Tracking the process under the session is what lets answer_permission find it. Without this
  // the call would be refused earlier, with the message that tells the user to restart the agent.
  ASSERT_TRUE(app_->sessions->procs().track_chat(id, proc));
  const types::ChatItem item{1, 1, types::PermissionBody{"r1", "Bash", boost::json::object{{"command", "ls"}}}};
  // No reader runs for this process, so the request is put into the turn state by hand.
  proc->turn_step(chat::turn::Asked{"r1", chat::PendingPermission{item}, std::chrono::steady_clock::now()});

  const auto refused = answer(id, "r1", "deny");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the agent is not running");
  EXPECT_TRUE(refused.error().is_invalid());
  EXPECT_TRUE(proc->with_stream([](chat::StreamState& s) {
    const auto* asking = std::get_if<chat::turn::Asking>(&s.turn.state());
    return asking && asking->requests.contains("r1");
  }));
  // The item was only handed to the turn state and never stored, so an empty list shows that no
  // decided copy of it was saved.
  EXPECT_TRUE(items(id).empty()) << "no decision was recorded";
  proc->kill();
}

// A request waiting for the user's answer keeps the agent that asked it,
// even with no turn counted: let go, it could never be answered. Without
// the request nothing keeps it.
TEST_F(ChatPermissionsTest, APendingRequestKeepsItsAgentFromBeingLetGo) {
  const std::string id = stored();
  auto proc = std::make_shared<chat::ChatProcess>(nullptr, true, *app_->chat->item_counter(id));
  ASSERT_TRUE(proc->long_lived());
  ASSERT_TRUE(app_->sessions->procs().track_chat(id, proc));
  const types::ChatItem item{1, 1, types::PermissionBody{"r1", "Bash", boost::json::object{{"command", "ls"}}}};
  // `Asked` comes with no `Sent` before it. No message is being worked on, so the request alone
  // can hold the process.
  proc->turn_step(chat::turn::Asked{"r1", chat::PendingPermission{item}, std::chrono::steady_clock::now()});

  // The first call lets nothing go, but it leaves a mark: `let_go_after` is set in the turn, as
  // checked below.
  run(app_->chat->let_go_when_idle(id));
  EXPECT_FALSE(proc->released());
  EXPECT_TRUE(proc->alive());
  EXPECT_TRUE(proc->with_stream([](chat::StreamState& s) {
    const auto* asking = std::get_if<chat::turn::Asking>(&s.turn.state());
    return asking && asking->turn.let_go_after;
  })) << "the agent goes once the request is over";

  // The turn ends (its own reader would let the agent go then).
  proc->turn_step(chat::turn::Result{std::chrono::steady_clock::now()});
  // No reader is there to act on that mark, so the call is made again, now with no request open.
  run(app_->chat->let_go_when_idle(id));
  EXPECT_TRUE(proc->released());
  EXPECT_FALSE(proc->alive());
}

TEST_F(ChatPermissionsTest, RefusedChangesStoreNothing) {
  const std::string id = stored();
  struct Case {
    std::function<Result<void>()> call;
    const char* message;
  } cases[] = {
      {[&]() -> Result<void> {
         // set_permission_mode returns a value on success, so its error is moved over by hand to
         // fit the Result<void> the table needs.
         auto r = run(app_->chat->set_permission_mode(id, "Plan"));
         if (!r) return std::move(r).error();
         return ok();
       },
       "unknown permission mode Plan"},
      {[&] { return set_model(id, "gpt-5"); }, "gpt-5 isn't a model claude-code knows"},
      {[&] { return set_model(id, " opus ", "HIGH"); }, "unknown effort HIGH"},
      {[&] { return set_model("01NOSUCHSESSION00000000000", "opus"); }, "session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto refused = c.call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // One case pairs a good model with a bad effort. The model is still unset here, so both are
  // checked before either is stored.
  const types::Session s = app_->sessions->load(id)->session;
  EXPECT_EQ(s.permission_mode, std::nullopt);
  EXPECT_EQ(s.model, std::nullopt);
  EXPECT_EQ(s.effort, std::nullopt);
}

TEST_F(ChatPermissionsTest, AModelChangeStopsAnIdleProcessAndTheNextOneStartsWithIt) {
  const std::string id = stored();
  ASSERT_TRUE(send(id, "hello"));
  wait_until([&] { return items(id).size() >= 3; }, "the reply");
  // The items can be in before the status changes, and a change made during the turn would go to
  // the running process instead of stopping it.
  wait_status(id, SessionStatus::idle);
  const std::size_t items_before = items(id).size();

  ASSERT_TRUE(set_model(id, " opus ", " high"));
  // The service drops the process at once, while its exit is recorded later; hence the separate
  // wait.
  EXPECT_EQ(app_->chat->chat_proc(id), nullptr);
  wait_ended(id);
  const types::Session s = app_->sessions->load(id)->session;
  // The spaces around " opus " and " high" are gone in the stored values.
  EXPECT_EQ(s.model, "opus");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.status, SessionStatus::idle);
  EXPECT_EQ(items(id).size(), items_before) << "a stop the core made is no notice";

  ASSERT_TRUE(send(id, "again"));
  // The fake logs one start for each launch, so index 1 is the process started by the second
  // message.
  wait_until([&] { return fake_log("start").size() == 2; }, "the second process");
  const std::vector<std::string> argv = argv_of(fake_log("start")[1]);
  // The four arguments must stand side by side in this order, since std::search looks for the run
  // as a whole.
  const std::vector<std::string> wanted{"--effort", "high", "--model", "opus"};
  EXPECT_NE(std::search(argv.begin(), argv.end(), wanted.begin(), wanted.end()), argv.end());
}

// An agent that waits for an answer is stopped by a model change, like an idle one, and its
// request goes with it.
TEST_F(ChatPermissionsTest, AModelChangeWhileTheAgentAsksLeavesTheSessionIdle) {
  const std::string id = asking();
  ASSERT_TRUE(set_model(id, "sonnet"));
  EXPECT_EQ(app_->sessions->load(id)->session.status, SessionStatus::idle);
  wait_ended(id);
  // Checked again after the exit, because the reader handles the process's end later and could
  // still have changed the status.
  EXPECT_EQ(app_->sessions->load(id)->session.status, SessionStatus::idle);
  const auto gone = answer(id, "perm-bash", "allow");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the agent is not running; send a message to restart it");
}

TEST_F(ChatPermissionsTest, ChangesReachARunningProcessAsControlRequests) {
  const std::string id = stored();
  ASSERT_TRUE(send(id, "hang"));
  wait_status(id, SessionStatus::running);
  // Kept to compare with later: the same pointer after the changes means that the process was not
  // replaced.
  const auto proc = app_->chat->chat_proc(id);
  ASSERT_NE(proc, nullptr);

  auto mode = run(app_->chat->set_permission_mode(id, "plan"));
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->permission_mode, "plan");
  // The first line is the message "hang", the second the mode change.
  wait_until([&] { return inputs().size() == 2; }, "the mode change");
  EXPECT_EQ(last_request(),
            R"({"request":{"mode":"plan","subtype":"set_permission_mode"},"request_id":"ID",)"
            R"("type":"control_request"})");

  // A model switch goes live; an effort alone waits for the next launch.
  ASSERT_TRUE(set_model(id, "  sonnet "));
  wait_until([&] { return inputs().size() == 3; }, "the model switch");
  EXPECT_EQ(last_request(),
            R"({"request":{"model":"sonnet","subtype":"set_model"},"request_id":"ID","type":"control_request"})");
  // A blank model is trimmed to nothing and clears the stored "sonnet". The effort is saved, but
  // the process stays and, as the last check shows, reads no further line.
  ASSERT_TRUE(set_model(id, " ", "low"));
  EXPECT_EQ(app_->chat->chat_proc(id), proc);
  EXPECT_EQ(app_->sessions->load(id)->session.model, std::nullopt);
  EXPECT_EQ(app_->sessions->load(id)->session.effort, "low");
  EXPECT_EQ(inputs().size(), 3u);
}

}  // namespace
}  // namespace kelvo::sessions::testing
