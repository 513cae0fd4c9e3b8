// Codex chat turns over the fake `codex exec`: the command line and its
// prompt, the items of a turn, resuming the thread, the refusal of a second
// message during a turn, the interrupt and an unfinished turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/agent/agent_control.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

using Words = std::vector<std::string>;

// Each check compares two independent records: the chat items the service stored, and the log in
// which the fake agent notes its command line, its input and the prompt it understood. A turn goes
// on after chat_send has returned, so a test sends, waits with wait_turns for the stored turn end
// and the idle status, and then reads both. Items pass through shape(), which removes the times,
// so that whole lists can be compared as text.
class ChatCodexTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  // A stored idle Codex chat session working in a folder of its own.
  std::string stored() { return stored_chat_session(project_.id, "idle", "codex"); }

  // Tests index the result by turn (starts[1] is the second process), so they rely on the records
  // coming in the order they were written.
  std::vector<boost::json::object> fake_log(const std::string& event) { return fake_agent_log("codex", event); }


  std::vector<types::ChatItem> items(const std::string& id) {
    // A failed read is recorded as a test failure and gives an empty list, so a polling caller
    // goes on to its timeout instead of reading a missing value.
    auto all = app_->chat->chat_items(id);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<types::ChatItem>{};
  }

  std::size_t turn_ends(const std::string& id) {
    std::size_t n = 0;
    for (const auto& item : items(id)) n += std::holds_alternative<types::TurnEndBody>(item.body);
    return n;
  }

  // Waits for the `n`th turn end and the `idle` status after it.
  void wait_turns(const std::string& id, std::size_t n) {
    // `n` counts from the start of the session, not from the last send: after three sends the
    // caller passes 3.
    wait_until([&] { return turn_ends(id) >= n; }, std::to_string(n) + " turn ends");
    // A message sent while the session still runs is refused, so returning at the turn end alone
    // could make the caller's next send fail.
    wait_status(id, types::SessionStatus::idle);
  }

  // The stored item without its time (and a turn's duration).
  static std::string shape(const types::ChatItem& item) {
    std::string text = json::to_string(item);
    // Cuts from the comma before "at" up to the next comma: `{"seq":1,"at":17,"kind":"user"}`
    // becomes `{"seq":1,"kind":"user"}`. This needs a time without commas and a field after it.
    const std::size_t at = text.find(",\"at\":");
    text.erase(at, text.find(',', at + 1) - at);
    // A turn end without a duration keeps its null, so the expected texts still tell a measured
    // turn from an unmeasured one.
    if (auto* end = std::get_if<types::TurnEndBody>(&item.body); end && end->duration_ms) {
      const std::string d = ",\"duration_ms\":" + std::to_string(*end->duration_ms);
      // The search text is built from the item's own value, so it must be found:
      // std::string::replace throws when given npos as its position.
      text.replace(text.find(d), d.size(), ",\"duration_ms\":N");
    }
    return text;
  }

  std::vector<std::string> shapes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& item : items(id)) out.push_back(shape(item));
    return out;
  }

  // The result refers into `all`. A temporary list, as in last_end(items(id)).is_error, lives just
  // to the end of that statement, so a caller keeping the reference must keep the list too.
  const types::TurnEndBody& last_end(const std::vector<types::ChatItem>& all) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (auto* end = std::get_if<types::TurnEndBody>(&it->body)) return *end;
    }
    // Static, so that the returned reference stays valid. The error flag and the odd message make
    // a comparison fail readably when no turn has ended.
    static const types::TurnEndBody none{true, std::nullopt, std::nullopt, std::string("<no turn end>")};
    return none;
  }

  // Success means that the turn was accepted, not that it ended: a send of "hang" returns while
  // its process is still running.
  Result<void> send(const std::string& id, const std::string& text) { return run(app_->chat->chat_send(id, text)); }

  // Adds the session's user messages ("user: <text>") and attentions
  // ("<kind> <body>") waiting in `sub`, in the order they were published.
  static void take_timeline(events::Subscription& sub, const std::string& id, std::vector<std::string>& out) {
    // Index 0 of the result is a received event; anything else ends the loop. Events taken here
    // are gone from `sub`, so a polling caller must pass the same `out` again to keep the earlier
    // entries.
    for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
      const types::Event& event = std::get<0>(r)->event;
      if (const auto* e = std::get_if<types::SessionAttentionEvent>(&event); e && e->session_id == id) {
        // The kind is written as JSON and keeps its quotes, hence the `"finished"` with quotes in
        // the expected lists.
        out.push_back(std::string(json::to_string(e->kind)) + " " + e->body);
      }
      if (const auto* e = std::get_if<types::ChatItemEvent>(&event); e && e->session_id == id) {
        // Other chat items, such as replies and turn ends, are left out, so the timeline holds
        // just messages and attentions.
        if (const auto* user = std::get_if<types::UserBody>(&e->item.body)) out.push_back("user: " + user->text);
      }
    }
  }

  // The repository added in SetUp; stored() and the create() call use its id.
  types::Project project_;
};

TEST_F(ChatCodexTest, AFirstTurnRunsOneCodexProcessAndRecordsItsItems) {
  // Subscribed before the session exists, so the turn's attention cannot be published before there
  // is a listener.
  auto sub = bus_->subscribe_since(std::nullopt);
  const types::Session s = create({.project_id = project_.id, .prompt = "Fix the tests", .agent = "codex"});
  ASSERT_EQ(s.mode, types::SessionMode::chat);
  wait_turns(s.id, 1);

  const auto starts = fake_log("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("cwd").as_string(), s.worktree_path);
  const Words argv = argv_of(starts[0]);
  const fs::path url_file = data_ / "logs" / s.id / "hook-url";
  // Everything before the prompt, compared word by word. The closing "--" ends the options, so a
  // prompt that begins with a dash is not read as one.
  const Words head = {"exec",
                      "--json",
                      "--skip-git-repo-check",
                      "-c",
                      R"(sandbox_mode="workspace-write")",
                      "-c",
                      R"(mcp_servers.kelvo.command="kelvo-core")",
                      "-c",
                      R"(mcp_servers.kelvo.args=["mcp"])",
                      "-c",
                      "mcp_servers.kelvo.env.KELVO_HOOK_URL_FILE=\"" + url_file.string() + "\"",
                      "--"};
  // Twelve fixed words and the prompt make thirteen. The check is fatal because the iterator
  // arithmetic below relies on it.
  ASSERT_EQ(argv.size(), head.size() + 1);
  EXPECT_EQ(Words(argv.begin(), argv.end() - 1), head);
  // A new thread: the chat context, the separator, then the message.
  EXPECT_TRUE(argv.back().ends_with("\n---\n\nFix the tests")) << argv.back();
  EXPECT_TRUE(argv.back().starts_with("You are running inside Kelvo")) << argv.back();

  // The hook URL reaches the agent through a private file, never argv.
  auto row = app_->sessions->load(s.id);
  ASSERT_TRUE(row);
  // The prompt is searched as well, so the token may not reach the command line through the
  // context either.
  for (const std::string& arg : argv) EXPECT_EQ(arg.find(row->hook_token), std::string::npos) << arg;
  struct stat st {};
  ASSERT_EQ(::stat(url_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file must hold the URL and nothing more; even a newline at its end would fail here.
  EXPECT_EQ(read_file(url_file), "http://127.0.0.1:" + std::to_string(app_->sessions->port()) + "/hooks/" +
                                     row->hook_token);
  EXPECT_EQ(starts[0].at("env").at("KELVO_HOOK_URL").as_string(), read_file(url_file));
  const auto stdin_records = fake_log("stdin");
  ASSERT_EQ(stdin_records.size(), 1u);
  // The prompt came as an argument, so the fake must find its standard input at its end.
  EXPECT_EQ(stdin_records[0].at("at_end"), true);

  EXPECT_EQ(shapes(s.id),
            (std::vector<std::string>{
                R"({"seq":1,"kind":"user","text":"Fix the tests"})",
                R"({"seq":2,"kind":"tool","id":"c1","name":"Bash","input":{"command":"npm test"},)"
                R"("result":"1 failing\n","is_error":true,"done":true})",
                R"({"seq":3,"kind":"tool","id":"f1","name":"Edit","input":{"changes":[{"kind":"add","path":"a.txt"},)"
                R"({"kind":"update","path":"b.txt"}],"file_path":"a.txt, b.txt"},"result":null,"is_error":false,"done":true})",
                R"({"seq":4,"kind":"tool","id":"m1","name":"mcp__kelvo__service_start","input":{"name":"web"},)"
                R"("result":"Started web.","is_error":false,"done":true})",
                R"({"seq":5,"kind":"tool","id":"t1","name":"TodoWrite","input":{"todos":[{"content":"run tests",)"
                R"("status":"completed"},{"content":"fix them","status":"pending"}]},"result":null,"is_error":false,"done":true})",
                R"({"seq":6,"kind":"thinking","text":"The tests fail."})",
                R"({"seq":7,"kind":"text","text":"Tests fail; I added a.txt.","streaming":false})",
                R"({"seq":8,"kind":"notice","text":"Reconnecting... 1/5","level":"error"})",
                R"({"seq":9,"kind":"turn_end","is_error":false,"duration_ms":N,"cost_usd":null,"message":null})",
            }));
  // The thread's id is stored with the session, which is what lets a later turn run `exec resume
  // th1`.
  EXPECT_EQ(row->agent_session_id, "th1");

  // The attention follows the process's exit, which may come after its
  // last item was recorded.
  std::vector<std::string> attentions;
  wait_until(
      [&] {
        // One poll takes everything that waits, so a second attention queued behind the first is
        // collected too and fails the comparison with exactly one.
        for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
          const auto* e = std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event);
          if (e && e->session_id == s.id) attentions.push_back(std::string(json::to_string(e->kind)) + " " + e->body);
        }
        return !attentions.empty();
      },
      "the finished attention");
  EXPECT_EQ(attentions, (std::vector<std::string>{"\"finished\" Finished \u2014 ready for review."}));
  const Words kinds = event_kinds(s.id);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "input"), kinds.end());
}

TEST_F(ChatCodexTest, LaterTurnsResumeTheThreadAndPassTheMessageAfterDashes) {
  const std::string id = stored();
  ASSERT_TRUE(send(id, "hello"));
  wait_turns(id, 1);
  {
    // The inner block gives the locked connection back before the next send. The row is changed
    // behind the service's back, so the read-only sandbox of the second turn shows that the mode
    // is read again for a new turn.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("UPDATE session SET permission_mode = 'plan' WHERE id = ?1", {db::Value(id)}));
  }
  ASSERT_TRUE(send(id, "  Next  "));
  wait_turns(id, 2);
  // An option parser could take this text for a flag; it has to arrive unchanged behind the plan
  // note.
  ASSERT_TRUE(send(id, "- item"));
  wait_turns(id, 3);

  const auto starts = fake_log("start");
  ASSERT_EQ(starts.size(), 3u);
  const Words second = argv_of(starts[1]);
  // `resume` and the thread's id follow `exec` directly, and plan mode changes the sandbox from
  // workspace-write to read-only.
  EXPECT_EQ(Words(second.begin(), second.begin() + 7),
            (Words{"exec", "resume", "th1", "--json", "--skip-git-repo-check", "-c", R"(sandbox_mode="read-only")"}));
  // The last argument is compared whole: the plan note and the trimmed message, without the
  // context that opened the thread.
  EXPECT_EQ(Words(second.end() - 2, second.end()),
            (Words{"--", "(Plan only: investigate and propose a plan. Do not change any files yet.)\n\nNext"}));
  const auto prompts = fake_log("prompt");
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[2].at("text").as_string(),
            "(Plan only: investigate and propose a plan. Do not change any files yet.)\n\n- item");
  EXPECT_EQ(prompts[2].at("thread"), "th1");
  EXPECT_FALSE(last_end(items(id)).is_error);
}

// A message too long for one argument (Linux starts no program with one
// of 128 KiB or more) reaches Codex whole on its input ("-" as the prompt),
// in a new thread behind the context and in a resumed one alone; a message
// that fits stays on the command line.
TEST_F(ChatCodexTest, AMessageOfAnyLengthReachesCodex) {
  const std::string id = stored();
  // 128 KiB is 131,072 bytes, so 140,000 letters are over the limit. The word at the end shows
  // that the tail was not cut off, and the second message uses another letter so that the two
  // cannot be confused.
  const std::string first = std::string(140'000, 'm') + " first";
  ASSERT_TRUE(send(id, first));
  wait_turns(id, 1);
  const std::string second = std::string(140'000, 'n') + " second";
  ASSERT_TRUE(send(id, second));
  wait_turns(id, 2);
  ASSERT_TRUE(send(id, "short"));
  wait_turns(id, 3);

  const auto starts = fake_log("start");
  ASSERT_EQ(starts.size(), 3u);
  const auto prompts = fake_log("prompt");
  ASSERT_EQ(prompts.size(), 3u);
  const auto stdin_records = fake_log("stdin");
  ASSERT_EQ(stdin_records.size(), 3u);
  for (int turn : {0, 1}) {
    SCOPED_TRACE(turn);
    const Words argv = argv_of(starts[turn]);
    EXPECT_EQ(Words(argv.end() - 2, argv.end()), (Words{"--", "-"}));
    // The fake's record has a "prompt" field when the prompt came over its input; the short third
    // message must leave it out.
    EXPECT_TRUE(stdin_records[turn].contains("prompt"));
  }
  const std::string new_thread = prompts[0].at("text").as_string().c_str();
  // The failure output is limited to 100 characters, as the whole prompt is longer than 140,000.
  EXPECT_TRUE(new_thread.starts_with("You are running inside Kelvo")) << new_thread.substr(0, 100);
  EXPECT_TRUE(new_thread.ends_with("\n---\n\n" + first));
  EXPECT_EQ(prompts[1].at("text").as_string(), second);
  EXPECT_EQ(prompts[1].at("thread"), "th1");
  const Words third = argv_of(starts[2]);
  // The way is chosen for each message and not for the session: after two long ones, a short one
  // is an argument again.
  EXPECT_EQ(Words(third.end() - 2, third.end()), (Words{"--", "short"}));
  EXPECT_FALSE(stdin_records[2].contains("prompt"));

  const auto all = items(id);
  std::vector<std::string> said;
  for (const auto& item : all) {
    if (const auto* user = std::get_if<types::UserBody>(&item.body)) said.push_back(user->text);
  }
  // The stored user items hold the whole messages as typed, without the context sent along with
  // the first.
  EXPECT_EQ(said, (std::vector<std::string>{first, second, "short"}));
  EXPECT_FALSE(last_end(all).is_error);
  EXPECT_EQ(app_->sessions->get(id)->status, types::SessionStatus::idle);
}

TEST_F(ChatCodexTest, OneTurnAtATimeAndAnInterruptStopsIt) {
  const std::string id = stored();
  auto sub = bus_->subscribe_since(std::nullopt);
  // Two messages at one moment to an idle session: one turn, one refusal.
  auto first = std::async(std::launch::async, [&] { return send(id, "hang"); });
  auto second = std::async(std::launch::async, [&] { return send(id, "hang"); });
  const Result<void> results[] = {first.get(), second.get()};
  int started = 0;
  for (const auto& r : results) {
    if (r) {
      ++started;
      continue;
    }
    EXPECT_TRUE(r.error().is_conflict());
    EXPECT_EQ(r.error().message(), "The agent is still working. Wait for it to finish, or stop it first.");
  }
  EXPECT_EQ(started, 1);
  // The child's record shows that the turn is really under way, and it holds the process id that
  // is checked after the interrupt.
  wait_until([&] { return !fake_log("child").empty(); }, "the hanging turn's child");
  EXPECT_EQ(fake_log("start").size(), 1u);
  EXPECT_EQ(wait_status(id, types::SessionStatus::running).status, types::SessionStatus::running);

  const auto refused = send(id, "more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The agent is still working. Wait for it to finish, or stop it first.");

  ASSERT_TRUE(run(app_->agent->interrupt(id)));
  wait_turns(id, 1);
  const auto all = items(id);
  EXPECT_EQ(all.size(), 2u);  // the one user item (the refused ones left none) and the end
  const types::TurnEndBody& end = last_end(all);
  // A turn stopped on request ends with a message but does not count as failed.
  EXPECT_FALSE(end.is_error);
  EXPECT_EQ(end.message, "Stopped.");
  // The whole process group is gone, the agent's child included.
  const pid_t child = static_cast<pid_t>(fake_log("child")[0].at("pid").as_int64());
  // Signal 0 sends nothing and just asks whether the process exists. One that has ended but was
  // not yet reaped still exists, so this has to be polled.
  wait_until([&] { return ::kill(child, 0) != 0; }, "the hanging turn's child to end");

  // A stopped turn is no finished work: the one attention comes at the end
  // of the next turn.
  ASSERT_TRUE(send(id, "hello"));
  std::vector<std::string> timeline;
  wait_until(
      [&] {
        take_timeline(sub, id, timeline);
        // An entry that is not a user message is an attention. One published for the stopped turn
        // would stand between "user: hang" and "user: hello" and fail the comparison below.
        return !timeline.empty() && !timeline.back().starts_with("user: ");
      },
      "the next turn's attention");
  EXPECT_EQ(timeline,
            (std::vector<std::string>{"user: hang", "user: hello", "\"finished\" Finished \u2014 ready for review."}));
}

TEST_F(ChatCodexTest, ATurnEndingWithoutItsEndTellsTheExitAndNumbersNeverRepeat) {
  const std::string id = stored();
  ASSERT_TRUE(send(id, "bad-flag"));
  wait_turns(id, 1);
  // The process left without reporting a turn end, so the service stores one of its own, made of
  // the exit code and the agent's error text.
  EXPECT_EQ(last_end(items(id)).message, "Codex exited (code 2): bad flag");
  EXPECT_TRUE(last_end(items(id)).is_error);

  for (const char* text : {"fail", "garbage", "big-output"}) {
    SCOPED_TRACE(text);
    // Counted anew in each round: 1, 2 and 3 ends before the three messages, which gives the four
    // checked below.
    const std::size_t before = turn_ends(id);
    ASSERT_TRUE(send(id, text));
    wait_turns(id, before + 1);
  }
  const auto all = items(id);
  std::set<std::int64_t> seqs;
  // insert() reports false for a number already in the set. Each turn may run in a new process,
  // yet the numbering belongs to the session and has to go on across them.
  for (const auto& item : all) EXPECT_TRUE(seqs.insert(item.seq).second) << "seq " << item.seq << " repeats";
  EXPECT_EQ(turn_ends(id), 4u);
  const std::vector<std::string> got = shapes(id);
  const auto has = [&](const std::string& part) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"("kind":"turn_end","is_error":true,"duration_ms":N,"cost_usd":null,"message":"model overloaded")"));
  EXPECT_TRUE(has(R"("kind":"text","text":"ok after garbage")"));
  // The ellipsis stands in front, so it is the end of a long output that is kept. The quotes on
  // both sides fix the length: one letter more or less than 24,000 would not match.
  EXPECT_TRUE(has("\"result\":\"\u2026" + std::string(24000, 'b') + "\""));
}

}  // namespace
}  // namespace kelvo::sessions::testing
