// The chat reader over a stand-in agent: a shell that prints recorded
// stream-JSON lines, then reads, waits or exits as a case needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/chat/chat_process.h"
#include "core/chat/reader.h"
#include "core/process/group_kill.h"
#include "core/process/process.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/task_group.h"
#include "json/codec.h"
#include "testing/support/eventually.h"

namespace kelvo::sessions::testing {
namespace {

// There are two ways to run the reader. read() stays with it until the agent has ended, which
// suits agents that exit by themselves; start_reader puts it into `tasks_`, so that a test can act
// while it runs. Results are taken from the stored items, the published events and the recorded
// exit.
class ChatReaderTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  std::string stored(const std::string& status) { return stored_chat_session(project_.id, status, "claude-code", "/nowhere"); }

  // A chat process that prints `lines`, then runs the shell command `then`.
  std::shared_ptr<chat::ChatProcess> agent(const std::vector<std::string>& lines, const std::string& then = "") {
    // The number gives each agent a file of its own. The lines go through a file and `cat`, so the
    // shell never interprets the quotes, escapes or raw bytes in them.
    const fs::path file = tmp_.path() / ("lines-" + std::to_string(n_++));
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_file(file, text);
    process::Command cmd;
    cmd.program = "/bin/sh";
    // Without `then` the shell ends with the status of `cat`, which is 0. With it, the command
    // runs once all lines are printed, and its status is the agent's.
    cmd.args = {"-c", "cat '" + file.string() + "'" + (then.empty() ? "" : "; " + then)};
    cmd.stdin_mode = process::Stdin::piped;
    auto child = process::Child::spawn(cmd, rt_.io().get_executor());
    EXPECT_TRUE(child) << child.error().message();
    // The counter starts at 1 and belongs to this process alone, so the expected items count from
    // 1 in each case.
    return std::make_shared<chat::ChatProcess>(std::make_shared<process::Child>(std::move(*child)), true,
                                               std::make_shared<std::atomic<std::uint64_t>>(1));
  }

  chat::ReaderServices services() { return {app_->sessions, app_->chat, app_->checkpoints}; }

  // Runs the reader of `proc` to its end.
  void read(const std::string& id, const std::shared_ptr<chat::ChatProcess>& proc,
            std::size_t max_line = chat::kMaxAgentLine) {
    // No chat lock is passed on here; the tests about locking give theirs to start_reader. A
    // smaller `max_line` lets a test go over the cap with short lines.
    chat::ReaderServices svc = services();
    svc.max_line = max_line;
    run(chat::read_chat(std::move(svc), id, proc, nullptr));
  }

  // An item as JSON without its time.
  static std::string shape(types::ChatItem item) {
    // With the time set to 0 the text to cut is fixed: `,"at":0` is 7 characters long. If it were
    // missing, erase would throw at npos and fail the test.
    item.at = 0;
    std::string text = json::to_string(item);
    text.erase(text.find(",\"at\":0"), 7);
    return text;
  }

  std::vector<std::string> stored_items(const std::string& id) {
    std::vector<std::string> out;
    auto items = app_->chat->chat_items(id);
    EXPECT_TRUE(items);
    if (items) {
      for (const auto& item : *items) out.push_back(shape(item));
    }
    return out;
  }

  // What was published for session `id` since `sub` was taken.
  static void drain(events::Subscription& sub, const std::string& id, std::vector<std::string>* items,
                    std::vector<std::string>* attentions) {
    // Events are used up as they are read, including those whose vector is null, so a test that
    // wants items and attentions must ask for both in one call. Matches are appended, which lets a
    // caller poll with the same vector.
    for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
      const auto& event = std::get<0>(r)->event;
      if (const auto* e = std::get_if<types::ChatItemEvent>(&event); e && e->session_id == id && items) {
        items->push_back(shape(e->item));
      }
      if (const auto* e = std::get_if<types::SessionAttentionEvent>(&event); e && e->session_id == id && attentions) {
        // The kind is written as JSON and keeps its quotes, so an entry reads `"finished" Finished
        // ...`.
        attentions->push_back(std::string(json::to_string(e->kind)) + " " + e->body);
      }
    }
  }

  std::vector<std::string> exit_payloads(const std::string& id) {
    auto conn = db_->lock();
    auto rows = conn->query("SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = 'agent_exited'",
                            {db::Value(id)}, [](const db::Row& r) { return r.text(0); });
    return rows ? *rows : std::vector<std::string>{};
  }

  types::Project project_;
  int n_ = 0;
  // Holds the readers that run beside a test. wait_blocking() returns once they are done, so their
  // agents must be able to end first.
  runtime::TaskGroup tasks_{rt_};
};

TEST_F(ChatReaderTest, AStreamedReplyBecomesOneTextItemBesideItsThinkingAndTools) {
  const std::string id = stored("running");
  // 30000 characters, of which the last 24000 are kept. The a's are just the part that is cut, so
  // the stored result is an ellipsis followed by the b's.
  const std::string big = std::string(6000, 'a') + std::string(24000, 'b');
  // Among the lines are some that must leave no item: one that is not JSON, a delta that carries
  // no text, and a tool result whose id matches no tool call. The full message also repeats the
  // streamed text under the same id "m1".
  const std::vector<std::string> lines = {
      R"({"type":"system","subtype":"init","session_id":"conv-1"})",
      R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hello"}}})",
      "not json {",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":" world"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":"Let me look."},)"
      R"({"type":"text","text":"Hello world"},{"type":"tool_use","id":"t1","name":"Read","input":{"path":"a","b":{"z":1,"a":2}}},)"
      R"({"type":"tool_use","id":"t2","name":"Grep","input":{}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"file body"},{"type":"image"}]},)"
      R"({"type":"tool_result","tool_use_id":"t2","is_error":true,"content":")" + big + R"("},)"
      R"({"type":"tool_result","tool_use_id":"nobody","content":"x"}]}})",
      R"({"type":"result","subtype":"success","duration_ms":1234,"total_cost_usd":0.5,"result":"Hello world"})",
  };
  auto sub = bus_->subscribe_since(std::nullopt);
  read(id, agent(lines));

  const std::string capped = "\u2026" + std::string(24000, 'b');
  // The text got seq 1 with its first delta, so it stays ahead of the thinking, although the full
  // message lists the thinking first. Each tool result was merged into the item of its call, found
  // by id, and the keys of the tool input come out sorted.
  EXPECT_EQ(stored_items(id),
            (std::vector<std::string>{
                R"({"seq":1,"kind":"text","text":"Hello world","streaming":false})",
                R"({"seq":2,"kind":"thinking","text":"Let me look."})",
                R"({"seq":3,"kind":"tool","id":"t1","name":"Read","input":{"b":{"a":2,"z":1},"path":"a"},)"
                R"("result":"file body\n[image]","is_error":false,"done":true})",
                R"({"seq":4,"kind":"tool","id":"t2","name":"Grep","input":{},"result":")" + capped +
                    R"(","is_error":true,"done":true})",
                R"({"seq":5,"kind":"turn_end","is_error":false,"duration_ms":1234,"cost_usd":0.5,"message":null})",
                R"({"seq":6,"kind":"notice","text":"The agent stopped. Send a message to continue.","level":"info"})",
            }));

  // Every version of the streaming text was published; only the last stored.
  std::vector<std::string> published;
  std::vector<std::string> attentions;
  drain(sub, id, &published, &attentions);
  // An ASSERT, because begin() + 3 below needs at least three elements.
  ASSERT_GE(published.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(published.begin(), published.begin() + 3),
            (std::vector<std::string>{R"({"seq":1,"kind":"text","text":"Hello","streaming":true})",
                                      R"({"seq":1,"kind":"text","text":"Hello world","streaming":true})",
                                      R"({"seq":1,"kind":"text","text":"Hello world","streaming":false})"}));
  // One attention for the whole run: the turn's end is announced, while the exit after it only
  // adds its notice.
  EXPECT_EQ(attentions, (std::vector<std::string>{"\"finished\" Finished \u2014 ready for review."}));

  const auto row = app_->sessions->load(id);
  ASSERT_TRUE(row);
  // The agent's own id for the conversation comes from the `init` line.
  EXPECT_EQ(row->agent_session_id, "conv-1");
  EXPECT_EQ(row->session.status, types::SessionStatus::idle);
  EXPECT_EQ(row->session.last_error, std::nullopt);
  EXPECT_EQ(exit_payloads(id), (std::vector<std::string>{R"({"exit_code":0})"}));
}

// A whole number in the result wins: 1234 is stored although 2500 ms have passed. If it is missing
// or is not an integer, as with 1.5, the time since the message was sent is used, and with no
// message the length is null. `is_error` counts only as a JSON boolean, so the string "true" is no
// error, and "result" becomes the message only for an error.
TEST_F(ChatReaderTest, TurnEndTakesItsLengthAndErrorFromTheResult) {
  struct Case {
    const char* line;
    bool started;  // the turn's message was sent 2.5 s earlier
    const char* expected;  // the turn_end item; "elapsed" stands for the measured length
    const char* last_error = nullptr;  // the session's afterwards, also the `error` attention's body
    bool interrupted = false;  // the core asked the agent to stop the turn
  } cases[] = {
      {R"({"type":"result","duration_ms":1234})", true,
       R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":1234,"cost_usd":null,"message":null})"},
      {R"({"type":"result"})", true,
       R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":elapsed,"cost_usd":null,"message":null})"},
      {R"({"type":"result","duration_ms":1.5})", true,
       R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":elapsed,"cost_usd":null,"message":null})"},
      {R"({"type":"result"})", false,
       R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":null,"cost_usd":null,"message":null})"},
      {R"({"type":"result","is_error":true,"result":"API Error: 500","total_cost_usd":2})", false,
       R"({"seq":1,"kind":"turn_end","is_error":true,"duration_ms":null,"cost_usd":2,"message":"API Error: 500"})",
       "API Error: 500"},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true})", false,
       R"({"seq":1,"kind":"turn_end","is_error":true,"duration_ms":null,"cost_usd":null,"message":null})",
       "The agent's turn failed."},
      // What an interrupt ends the turn with.
      {R"({"type":"result","subtype":"error_during_execution","is_error":true})", true,
       R"({"seq":1,"kind":"turn_end","is_error":true,"duration_ms":elapsed,"cost_usd":null,"message":null})", nullptr,
       true},
      // A turn that finished before the interrupt reached it.
      {R"({"type":"result"})", true,
       R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":elapsed,"cost_usd":null,"message":null})",
       nullptr, true},
      {R"({"type":"result","is_error":"true","result":"done"})", false,
       R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":null,"cost_usd":null,"message":null})"},
  };
  for (const auto& c : cases) {
    const std::string id = stored("running");
    auto sub = bus_->subscribe_since(std::nullopt);
    auto proc = agent({c.line});
    // The agent may be printing already, but nothing reads it before read() is called, so the turn
    // can still be prepared here.
    proc->with_stream([&](chat::StreamState& s) {
      if (c.started) {
        // Written, and taken by the agent (its echo).
        s.turn.step(chat::turn::Sent{"m", std::chrono::steady_clock::now() - std::chrono::milliseconds(2500)});
        // `Taken` names the id given to `Sent`; together they make "m" the message this turn is
        // working on.
        s.turn.step(chat::turn::Taken{{"m"}});
      }
      s.interrupted = c.interrupted;
    });
    read(id, proc);
    const auto items = stored_items(id);
    ASSERT_FALSE(items.empty()) << c.line;
    // The first item is the turn's end; the notice about the exit comes after it.
    std::string got = items.front();
    // The measured length: at least the 2.5 s, within a generous bound.
    const std::string key = "\"duration_ms\":";
    if (std::string(c.expected).find("elapsed") != std::string::npos) {
      // `at` is the first digit after the key and `end` the comma behind the number. From
      // `"duration_ms":2503,` the 2503 is read, checked and replaced by the word "elapsed", so the
      // rest can be compared exactly.
      const std::size_t at = got.find(key) + key.size();
      const std::size_t end = got.find(',', at);
      const long long ms = std::stoll(got.substr(at, end - at));
      EXPECT_GE(ms, 2500) << c.line;
      // The two minutes on top leave room for a slow machine.
      EXPECT_LT(ms, 2500 + 120000) << c.line;
      got.replace(at, end - at, "elapsed");
    }
    EXPECT_EQ(got, c.expected) << c.line;
    const auto row = app_->sessions->load(id);
    EXPECT_EQ(row->session.status, types::SessionStatus::idle) << c.line;
    // The agent exits with 0 after its result, and that leaves the turn's error in place. An
    // interrupted turn that ends in an error stores none, though its item still says `is_error`.
    EXPECT_EQ(row->session.last_error, c.last_error ? std::optional<std::string>(c.last_error) : std::nullopt)
        << c.line;
    std::vector<std::string> attentions;
    drain(sub, id, nullptr, &attentions);
    // A stopped turn (interrupted, and ended in an error) is no finished
    // work.
    const bool stopped = c.interrupted && std::string(c.expected).find(R"("is_error":true)") != std::string::npos;
    std::vector<std::string> expected;
    if (c.last_error) {
      // A failed turn is announced with its error in place of the finished message, not in
      // addition to it.
      expected = {"\"error\" " + std::string(c.last_error)};
    } else if (!stopped) {
      expected = {"\"finished\" Finished \u2014 ready for review."};
    }
    EXPECT_EQ(attentions, expected) << c.line;
  }
}

// Wraps the number 1 in `depth` arrays: nested(2) is `[[1]]`.
std::string nested(int depth) {
  std::string s = "1";
  for (int i = 0; i < depth; ++i) s = "[" + s + "]";
  return s;
}

// 40 nested arrays are more than the 32 levels Boost.JSON parses by default, so the first case
// needs a reader that allows more. In the second the description is a number and is stored as
// null, and the tool that asks questions gets an attention text of its own.
TEST_F(ChatReaderTest, APermissionRequestWaitsForTheUser) {
  struct Case {
    std::string line;
    std::string item;
    std::string attention;
  } cases[] = {
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
       R"("input":{"command":"ls","deep":)" + nested(40) + R"(},"description":"List files",)"
       R"("permission_suggestions":[{"type":"addRules"}]}})",
       R"({"seq":1,"kind":"permission","request_id":"r1","tool":"Bash","input":{"command":"ls","deep":)" + nested(40) +
           R"(},"description":"List files","decision":null})",
       "\"needs_input\" The agent wants to use Bash."},
      {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion",)"
       R"("input":{"questions":[]},"description":7}})",
       R"({"seq":1,"kind":"permission","request_id":"r2","tool":"AskUserQuestion","input":{"questions":[]},)"
       R"("description":null,"decision":null})",
       "\"needs_input\" The agent has a question for you."},
  };
  for (const auto& c : cases) {
    const std::string id = stored("running");
    auto sub = bus_->subscribe_since(std::nullopt);
    // The stand-in waits for its input to end, as a real agent waits for
    // the answer.
    auto proc = agent({c.line}, "cat > /dev/null");
    // The reader runs beside the test, because it cannot end while the agent waits for its input.
    ASSERT_TRUE(chat::start_reader(tasks_, services(), id, proc, nullptr));
    wait_status(id, types::SessionStatus::waiting_for_input);
    EXPECT_EQ(stored_items(id), std::vector<std::string>{c.item});
    // The attention follows the status change: wait for it.
    std::vector<std::string> attentions;
    EXPECT_TRUE(kelvo::testing::eventually([&] {
      // Each try appends what has come since the last one, so nothing read in an earlier try is
      // lost.
      drain(sub, id, nullptr, &attentions);
      return !attentions.empty();
    }));
    EXPECT_EQ(attentions, std::vector<std::string>{c.attention});
    const bool pending = proc->with_stream([](chat::StreamState& s) {
      const auto* asking = std::get_if<chat::turn::Asking>(&s.turn.state());
      return asking && asking->requests.size() == 1;
    });
    EXPECT_TRUE(pending);

    // Its input closed, the agent ends by itself: the session is idle.
    proc->child()->close_stdin();
    // Returns only after the input was closed above; until then the agent, and with it the reader,
    // would go on waiting.
    tasks_.wait_blocking();
    const auto items = stored_items(id);
    EXPECT_EQ(items.back(),
              R"({"seq":2,"kind":"notice","text":"The agent stopped. Send a message to continue.","level":"info"})");
    // The request was never answered, yet the exit takes the session out of `waiting_for_input`,
    // and with code 0 the notice is only an "info".
    EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::idle);
  }
}

// A turn's end waits for the session's chat lock, under which messages are
// sent: one sent while the agent ends its turn is then either waited for by
// that end or starts its turn after it. Here it comes first: the session
// keeps working for it, and nothing tells the turn finished.
TEST_F(ChatReaderTest, AMessageSentAsTheTurnEndsKeepsTheSessionWorking) {
  const std::string id = stored("running");
  auto proc = agent({R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Done"}]}})",
                     R"({"type":"result","subtype":"success"})"},
                    "cat > /dev/null");
  // "first" is sent and taken, so the result the agent prints belongs to it.
  proc->turn_step(chat::turn::Sent{"first", std::chrono::steady_clock::now()});
  proc->turn_step(chat::turn::Taken{{"first"}});
  auto sub = bus_->subscribe_since(std::nullopt);
  auto lock = std::make_shared<runtime::AsyncMutex>();
  // Taken before the reader starts, so the turn cannot end before "second" is sent.
  runtime::AsyncMutex::Guard held = lock->try_lock();
  ASSERT_TRUE(held.owns_lock());
  ASSERT_TRUE(chat::start_reader(tasks_, services(), id, proc, lock));
  // The answer is in; its result, right behind it, waits for the lock.
  wait_until([&] { return !stored_items(id).empty(); }, "the answer");
  // "second" is sent but not taken. The result ends the turn of "first" only, and this message
  // keeps the process busy.
  proc->turn_step(chat::turn::Sent{"second", std::chrono::steady_clock::now()});
  held.unlock();

  // The two items are the answer and the turn's end. The end is stored even though the session
  // goes on working.
  wait_until([&] { return stored_items(id).size() == 2; }, "the turn's end");
  // The reader is done with the end once it lets the lock go.
  run(lock->lock()).unlock();
  EXPECT_TRUE(proc->with_stream([](chat::StreamState& s) { return s.busy(); }));
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::running);
  std::vector<std::string> attentions;
  drain(sub, id, nullptr, &attentions);
  EXPECT_TRUE(attentions.empty()) << ::testing::PrintToString(attentions);
  proc->child()->close_stdin();
  tasks_.wait_blocking();
}

// Stopped while it asks, the agent ends the turn with the request still
// unanswered: the turn's end closes it, and the idle agent can be let go.
TEST_F(ChatReaderTest, ARequestOpenWhenItsTurnEndsKeepsNothingBusy) {
  const std::string id = stored("running");
  auto proc = agent({R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",)"
                     R"("tool_name":"Bash","input":{"command":"ls"}}})",
                     R"({"type":"result","is_error":true,"subtype":"error_during_execution"})"},
                    "cat > /dev/null");
  // let_go_when_idle gets only the session's id, so the process has to be tracked to be found.
  ASSERT_TRUE(app_->sessions->procs().track_chat(id, proc));
  auto sub = bus_->subscribe_since(std::nullopt);
  ASSERT_TRUE(chat::start_reader(tasks_, services(), id, proc, nullptr));
  // The turn's end is announced once the reader is done with it.
  std::vector<std::string> attentions;
  ASSERT_TRUE(kelvo::testing::eventually([&] {
    drain(sub, id, nullptr, &attentions);
    return attentions.size() >= 2;  // the request's, then the turn end's
  })) << "the turn's end was never told";
  // Nobody answered "r1", so only the turn's end can have removed it from the state. Left there,
  // it would count as work, and the call below would keep the process.
  EXPECT_FALSE(proc->with_stream([](chat::StreamState& s) { return s.busy(); }));
  run(app_->chat->let_go_when_idle(id));
  EXPECT_TRUE(proc->released());
  if (!proc->released()) proc->child()->close_stdin();  // ends the stand-in anyway
  tasks_.wait_blocking();
}

TEST_F(ChatReaderTest, OtherControlRequestsAreAnsweredWithAnError) {
  const std::string id = stored("running");
  const fs::path got = tmp_.path() / "answers";
  // `head -n 2` copies the two answers into the file and exits, which ends the agent. The file is
  // therefore complete when read() returns. With one answer too few, `head` would go on waiting.
  read(id, agent({R"({"type":"control_request","request_id":"x9","request":{"subtype":"interrupt"}})",
                  R"({"type":"control_request","request":{}})"},
                 "head -n 2 > '" + got.string() + "'"));
  // The second request has no id and is still answered, with an empty one, since the agent waits
  // either way.
  EXPECT_EQ(read_file(got),
            R"({"response":{"error":"not supported by Kelvo","request_id":"x9","subtype":"error"},"type":"control_response"})"
            "\n"
            R"({"response":{"error":"not supported by Kelvo","request_id":"","subtype":"error"},"type":"control_response"})"
            "\n");
  // Nothing else came of them.
  EXPECT_EQ(stored_items(id).size(), 1u);
}

// A program that cuts a string inside an emoji writes a lone surrogate
// escape; others write raw bytes that are not UTF-8, or raw control bytes.
// Each message stays, with U+FFFD for what is not text.
TEST_F(ChatReaderTest, TextThatIsNotQuiteUnicodeKeepsItsMessage) {
  // U+FFFD as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> lines;
    std::string item;  // the first stored item
  } cases[] = {
      {{R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"Done \ud83d"}]}})"},
       R"({"seq":1,"kind":"text","text":"Done )" + fffd + R"(","streaming":false})"},
      {{R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"p":"\udc00"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"cut \ud83d"}]}})"},
       R"({"seq":1,"kind":"tool","id":"t1","name":"Read","input":{"p":")" + fffd + R"("},"result":"cut )" + fffd +
           R"(","is_error":false,"done":true})"},
      {{"{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"caf\xE9 \xF0\x9F\"}]}}"},
       R"({"seq":1,"kind":"text","text":"caf)" + fffd + " " + fffd + R"(","streaming":false})"},
      {{"{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"a\tb\x1b[0m\"}]}}"},
       R"({"seq":1,"kind":"text","text":"a\tb\u001b[0m","streaming":false})"},
  };
  for (const auto& c : cases) {
    const std::string id = stored("running");
    read(id, agent(c.lines));
    const auto items = stored_items(id);
    ASSERT_EQ(items.size(), 2u) << c.lines[0];  // the item and the exit notice
    EXPECT_EQ(items[0], c.item);
  }
}

// An agent waits for the answer to each of its control requests: one nested
// deeper than request bodies may be is still a permission item, and one too
// deep to read is answered with an error and leaves a notice.
TEST_F(ChatReaderTest, DeepControlRequestsAreReadOrAnswered) {
  const std::string id = stored("running");
  const fs::path got = tmp_.path() / "answers";
  // `head -n 1` ends the agent after one answer. The request with 200 levels comes first, so an
  // error sent for it would be the line in the file, in place of the one for "r5000".
  read(id, agent({R"({"type":"control_request","request_id":"r200","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
                  R"("input":)" + nested(200) + "}}",
                  R"({"type":"control_request","request_id":"r5000","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
                  R"("input":)" + nested(5000) + "}}"},
                 "head -n 1 > '" + got.string() + "'"));
  EXPECT_EQ(read_file(got),
            R"({"response":{"error":"not supported by Kelvo","request_id":"r5000","subtype":"error"},"type":"control_response"})"
            "\n");
  const auto items = stored_items(id);
  // The permission request, the notice about the unreadable one, and the notice of the exit.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], R"({"seq":1,"kind":"permission","request_id":"r200","tool":"Bash","input":)" + nested(200) +
                          R"(,"description":null,"decision":null})");
  EXPECT_EQ(items[1], R"({"seq":2,"kind":"notice","text":")" + std::string(chat::kUnreadableRequest) +
                          R"(","level":"error"})");
}

TEST_F(ChatReaderTest, ALineOverTheCapIsSkippedWithANotice) {
  const std::string id = stored("running");
  const fs::path got = tmp_.path() / "answers";
  // Far over the cap of 1000 that this test passes to read(), so the first two lines are too long
  // and the third fits.
  const std::string filler(5000, 'x');
  read(id,
       agent({R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":")" + filler + R"("}]}})",
              R"({"type":"control_request","request_id":"cut","request":{"subtype":"can_use_tool","input":")" + filler +
                  R"("}})",
              R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"after"}]}})"},
             "head -n 1 > '" + got.string() + "'"),
       1000);
  // The request cut short is still answered.
  EXPECT_EQ(read_file(got),
            R"({"response":{"error":"not supported by Kelvo","request_id":"cut","subtype":"error"},"type":"control_response"})"
            "\n");
  // The shared end of the three notices, from the closing quote of their text on.
  const std::string too_long = R"(","level":"error"})";
  const auto items = stored_items(id);
  // The long message leaves one notice and the long request two: one for its length and one
  // because it could not be read. Then come the text of the next line, which shows that reading
  // goes on after a skipped line, and the notice of the exit.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], R"({"seq":1,"kind":"notice","text":")" + std::string(chat::kLineTooLong) + too_long);
  EXPECT_EQ(items[1], R"({"seq":2,"kind":"notice","text":")" + std::string(chat::kLineTooLong) + too_long);
  EXPECT_EQ(items[2], R"({"seq":3,"kind":"notice","text":")" + std::string(chat::kUnreadableRequest) + too_long);
  EXPECT_EQ(items[3], R"({"seq":4,"kind":"text","text":"after","streaming":false})");
}

TEST_F(ChatReaderTest, TheExitLeavesANoticeAndTheStatusItImplies) {
  // The notice made from this is just "fatal: boom": the older line, the run of 700 spaces, the
  // colour codes and the line ending must not show up in it.
  const std::string log = "an older line\n" + std::string(700, ' ') + "\x1b[31mfatal:\x1b[0m boom\r\n";
  struct Case {
    const char* status;
    const char* exit;
    bool with_log;
    // Empty where the exit must store nothing at all, as for an archived session.
    std::optional<std::string> notice;  // the last stored item
    types::SessionStatus after;
    std::optional<std::string> last_error;
  } cases[] = {
      {"running", "exit 1", true,
       R"({"seq":1,"kind":"notice","text":"The agent exited (code 1): fatal: boom","level":"error"})",
       types::SessionStatus::idle, "The agent exited (code 1): fatal: boom"},
      {"waiting_for_input", "exit 3", false,
       R"({"seq":1,"kind":"notice","text":"The agent exited (code 3). Send a message to continue.","level":"error"})",
       types::SessionStatus::idle, "The agent exited (code 3). Send a message to continue."},
      {"archived", "exit 1", true, std::nullopt, types::SessionStatus::archived, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string id = stored(c.status);
    if (c.with_log) {
      // The log is in place before the agent runs, because the reader takes the reason for a
      // failed exit from it. The case without a log gets the general sentence instead.
      fs::create_directories(app_->sessions->state_dir(id));
      write_file(app_->sessions->state_dir(id) / "agent.log", log);
    }
    // The agent prints no lines, so the exit's notice is the only item there can be, with seq 1.
    read(id, agent({}, c.exit));
    const auto items = stored_items(id);
    if (c.notice) {
      EXPECT_EQ(items, std::vector<std::string>{*c.notice}) << c.status;
    } else {
      EXPECT_TRUE(items.empty()) << c.status;
    }
    const auto row = app_->sessions->load(id);
    EXPECT_EQ(row->session.status, c.after) << c.status;
    // The text of the notice is also stored as the session's last error. The archived session gets
    // neither and keeps its status.
    EXPECT_EQ(row->session.last_error, c.last_error) << c.status;
    // `c.exit + 5` skips "exit " and leaves the code, so "exit 3" gives `{"exit_code":3}`. The
    // exit is recorded for the archived session too.
    EXPECT_EQ(exit_payloads(id), (std::vector<std::string>{std::string(R"({"exit_code":)") + (c.exit + 5) + "}"}));
  }
}

TEST_F(ChatReaderTest, AProcessTheCoreStoppedChangesNoStatus) {
  const std::string id = stored("running");
  // Its last turn's end is still read after the stop; the signal ends it.
  auto proc = agent({R"({"type":"result","duration_ms":5})"}, "kill -TERM $$");
  // Marked before the reader starts, so both the result and the exit are read from a process that
  // already counts as stopped.
  proc->mark_dead();
  read(id, proc);
  // The turn's end is stored, but the exit adds no notice, unlike that of an agent that ends by
  // itself.
  EXPECT_EQ(stored_items(id),
            std::vector<std::string>{
                R"({"seq":1,"kind":"turn_end","is_error":false,"duration_ms":5,"cost_usd":null,"message":null})"});
  // Neither the result nor the exit moves the status: it is still the `running` the session was
  // stored with.
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::running);
  // The shell ended by a signal and has no exit code of its own; -1 is recorded for it.
  EXPECT_EQ(exit_payloads(id), std::vector<std::string>{R"({"exit_code":-1})"});
}

TEST_F(ChatReaderTest, TheExitWaitsForTheSessionsChatLock) {
  const std::string id = stored("running");
  auto lock = std::make_shared<runtime::AsyncMutex>();
  // Held from before the reader starts, as a launch in progress would hold it.
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard.owns_lock());
  auto proc = agent({}, "exit 1");
  // Asked for before the reader starts, since that is what reaps the child.
  const pid_t pid = *proc->pid();
  ASSERT_TRUE(chat::start_reader(tasks_, services(), id, proc, lock));
  // Reaped by the reader, which then waits for the lock before it decides
  // anything: a launch holding it finds the process still alive.
  wait_until([&] { return !process::group_alive(pid); }, "the exit");
  EXPECT_TRUE(proc->alive());
  // No exit event and no new status yet: both wait for the lock, together with the change to not
  // alive.
  EXPECT_TRUE(exit_payloads(id).empty());
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::running);

  // Let go before the wait below, which would otherwise never return, as the reader needs the lock
  // to finish.
  guard.unlock();
  tasks_.wait_blocking();
  EXPECT_FALSE(proc->alive());
  EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::idle);
}

}  // namespace
}  // namespace kelvo::sessions::testing
