// Codex chat sessions through the built core: each message runs the fake
// `codex exec --json`, which logs its command line, prompt and environment;
// the tests follow the transcript over HTTP and the session on the event
// WebSocket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Drives a running core over HTTP and compares what it stores and reports with what the fake
// program logged. A turn begins with start() or input(); where it should end, wait_turns() waits
// for its `turn_end` and then for `idle`, so the next message is not refused with kBusy. Prompt
// words such as "hang" and "bad-flag" choose how the fake behaves, and the number of its log
// records shows how many processes ran. Turn counts and log records add up over a whole test, so
// later checks include the earlier turns.
constexpr const char* kBusy = "The agent is still working. Wait for it to finish, or stop it first.";

class ChatCodexTest : public CoreTest {
 protected:
  // A test that builds a second Core passes these options again, so both cores use the same log
  // and rules paths under tmp.
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }

  // The fake codex's log records of `event`, in order.
  std::vector<json::object> records(const std::string& event) {
    std::vector<json::object> out;
    for (auto& r : agent_log_records(tmp / "agents.log", event)) {
      if (text_of(r, "program") == "codex") out.push_back(std::move(r));
    }
    return out;
  }

  // The prompt is the session's first message, so the first turn starts without a call to input().
  std::string start(const std::string& project_id, const std::string& prompt) {
    return text_of(create_session(json::serialize(
                       json::object{{"project_id", project_id}, {"prompt", prompt}, {"agent", "codex"}})),
                   "id");
  }

  // Gives the reply back unchecked, because some tests expect a refusal.
  Reply input(const std::string& id, const std::string& text) {
    return api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", text}}));
  }

  json::array chat(const std::string& id) {
    auto r = api->get("/api/v1/sessions/" + id + "/chat");
    // Throws because gtest's ASSERT macros work only in functions that return void.
    if (r.status != 200) throw std::runtime_error("reading the chat of " + id + ": " + r.body);
    return json::parse(r.body).as_array();
  }

  // A turn still running adds nothing to the count, so 0 can also mean a turn that has begun but
  // not ended.
  static std::size_t ends_in(const json::array& items) {
    return static_cast<std::size_t>(std::count_if(
        items.begin(), items.end(), [](const json::value& i) { return text_of(i, "kind") == "turn_end"; }));
  }

  // Waits for the `n`-th turn_end and then `idle`; gives the transcript.
  json::array wait_turns(const std::string& id, std::size_t n) {
    json::array last;
    // `n` counts from the start of the session, not from the last message. The predicate stores
    // each transcript it reads in `last`, so a timeout can print the final one.
    if (!eventually([&] { return ends_in(last = chat(id)) >= n; })) {
      ADD_FAILURE() << "never " << n << " turn ends: " << json::serialize(last);
    }
    // The `turn_end` alone is not taken as proof that the session accepts messages: a caller that
    // went on before `idle` could get a 409.
    wait_session(id, [](const json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
    return chat(id);
  }

  // The result points into `items`, so pass a named array that outlives it, not a temporary.
  static const json::object& last_end(const json::array& items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (text_of(*it, "kind") == "turn_end") return it->as_object();
    }
    // Static, so the returned reference stays valid when there is no `turn_end`; calling at() on
    // this empty object throws, which fails the test.
    static const json::object none;
    return none;
  }

  // Searches each item's serialized text, so `part` must lie within one item and follow its exact
  // key order and spacing.
  static bool holds(const json::array& items, const std::string& part) {
    return std::any_of(items.begin(), items.end(),
                       [&](const json::value& i) { return json::serialize(i).find(part) != std::string::npos; });
  }

  // Checks that numbers are unique, not that they rise: 1, 3, 2 passes, while 1, 2, 2 fails at the
  // second 2.
  static void expect_distinct_seqs(const json::array& items) {
    std::set<std::int64_t> seen;
    for (const auto& item : items) {
      EXPECT_TRUE(seen.insert(item.at("seq").as_int64()).second) << json::serialize(item);
    }
  }
};

TEST_F(ChatCodexTest, TurnsRunCodexExecWithTheHookUrlInAPrivateFile) {
  auto project = add_project("repo");
  // Opened before the session exists, so that the events of a quick first turn are not missed.
  EventStream events(*core);
  const std::string id = start(text_of(project, "id"), "Fix the tests");
  auto seen = events.until("session_attention", [&](const json::object& e) {
    return text_of(e.at("data"), "session_id") == id && text_of(e.at("data"), "kind") == "finished";
  });
  ASSERT_FALSE(seen.empty()) << "the first turn never finished";
  json::array items = wait_turns(id, 1);

  auto starts = records("start");
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> argv = argv_of(starts[0]);
  const fs::path url_file = core->data_dir() / "logs" / id / "hook-url";
  // Three leading words, four `-c` pairs, `--` and the prompt make 13. This has to be an ASSERT,
  // since the checks below index up to argv[12].
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-c", R"(sandbox_mode="workspace-write")"}));
  EXPECT_EQ(argv[5], "-c");
  // The directory of the binary depends on the build, so only an absolute path and the file name
  // are required.
  EXPECT_TRUE(argv[6].starts_with("mcp_servers.kelvo.command=\"/") && argv[6].ends_with("kelvo-core\"")) << argv[6];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.begin() + 12),
            (std::vector<std::string>{"-c", R"(mcp_servers.kelvo.args=["mcp"])", "-c",
                                      "mcp_servers.kelvo.env.KELVO_HOOK_URL_FILE=\"" + url_file.string() + "\"",
                                      "--"}));
  // The first prompt has other text before the separator; only the user's part at its end is
  // compared.
  EXPECT_TRUE(argv[12].ends_with("\n---\n\nFix the tests")) << argv[12];
  const std::string url = read_file(url_file);
  // The token is what follows the last slash: a URL ending in "/hooks/abc" gives "abc". An empty
  // token would be found at position 0 of every argument, so that case is ruled out before the
  // loop.
  const std::string token = url.substr(url.rfind('/') + 1);
  ASSERT_FALSE(token.empty());
  for (const std::string& arg : argv) EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  struct stat st {};
  ASSERT_EQ(::stat(url_file.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(text_of(items[0], "kind"), "user");
  EXPECT_TRUE(holds(items, R"("name":"Bash","input":{"command":"npm test"},"result":"1 failing\n","is_error":true,"done":true)"));
  EXPECT_TRUE(holds(items, R"("name":"Edit","input":{"changes":)"));
  EXPECT_TRUE(holds(items, R"("file_path":"a.txt, b.txt")"));
  EXPECT_TRUE(holds(items, R"("name":"mcp__kelvo__service_start")"));
  EXPECT_EQ(ends_in(items), 1u);
  std::size_t bash = 0;
  for (const auto& i : items) bash += text_of(i, "name") == "Bash";
  EXPECT_EQ(bash, 1u);  // started and completed: one item

  // The next messages resume the thread, the first in plan mode; "-" at the
  // start is still the prompt.
  auto planned = api->put("/api/v1/sessions/" + id + "/permission-mode", R"({"mode":"plan"})");
  ASSERT_EQ(planned.status, 200) << planned.body;
  ASSERT_EQ(input(id, "Next").status, 204);
  wait_turns(id, 2);
  // Leaving plan mode before the third message means its prompt must arrive without the plan-only
  // prefix, as checked below.
  ASSERT_EQ(api->put("/api/v1/sessions/" + id + "/permission-mode", R"({"mode":"acceptEdits"})").status, 200);
  ASSERT_EQ(input(id, "- item").status, 204);
  items = wait_turns(id, 3);
  starts = records("start");
  ASSERT_EQ(starts.size(), 3u);
  const std::vector<std::string> second = argv_of(starts[1]);
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 7),
            (std::vector<std::string>{"exec", "resume", "th1", "--json", "--skip-git-repo-check", "-c",
                                      R"(sandbox_mode="read-only")"}));
  // The `--` ends the options, so a prompt that begins with a dash is not parsed as one.
  EXPECT_EQ(std::vector<std::string>(second.end() - 2, second.end()),
            (std::vector<std::string>{
                "--", "(Plan only: investigate and propose a plan. Do not change any files yet.)\n\nNext"}));
  // The third prompt is checked in the fake's own record, which shows that "- item" was understood
  // as the prompt and not merely passed along.
  const auto prompts = records("prompt");
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(text_of(prompts[2], "text"), "- item");
  EXPECT_FALSE(last_end(items).at("is_error").as_bool());
  expect_distinct_seqs(items);
}

TEST_F(ChatCodexTest, OneTurnAtATimeInterruptsAndExits) {
  auto project = add_project("repo");
  const std::string id = start(text_of(project, "id"), "hang");
  // The child's record shows that the fake has reached its hanging state, so the messages and the
  // interrupt below meet a turn in progress.
  ASSERT_TRUE(eventually([&] { return !records("child").empty(); })) << read_file(tmp / "agents.log");
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "running"; }, "running");

  auto busy = input(id, "more");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.title(), kBusy);
  auto stopped = api->post_empty("/api/v1/sessions/" + id + "/interrupt");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  json::array items = wait_turns(id, 1);
  // An interrupted turn still gets its `turn_end`, with a message but without the error mark.
  EXPECT_EQ(text_of(last_end(items), "message"), "Stopped.");
  EXPECT_FALSE(last_end(items).at("is_error").as_bool());

  // Two messages at once to the idle session: one turn, one refusal.
  int answers[2] = {0, 0};
  // Each thread writes its own element, and both are joined before the array is read, so the
  // answers need no lock.
  std::thread a([&] { answers[0] = input(id, "hang").status; });
  std::thread b([&] { answers[1] = input(id, "hang").status; });
  a.join();
  b.join();
  // Either thread may win, so the statuses are compared without regard to order.
  std::multiset<int> got(std::begin(answers), std::end(answers));
  EXPECT_EQ(got, (std::multiset<int>{204, 409}));
  // The log still holds the first turn's child, so the second hanging turn brings the count to 2.
  ASSERT_TRUE(eventually([&] { return records("child").size() == 2; }));
  EXPECT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  wait_turns(id, 2);

  ASSERT_EQ(input(id, "bad-flag").status, 204);
  items = wait_turns(id, 3);
  EXPECT_EQ(text_of(last_end(items), "message"), "Codex exited (code 2): bad flag");
  EXPECT_TRUE(last_end(items).at("is_error").as_bool());
  expect_distinct_seqs(items);
  // The starts are the first "hang", the accepted one of the pair and "bad-flag"; the two refused
  // messages started no process.
  EXPECT_EQ(records("start").size(), 3u);
}

// The core stopping in the middle of a turn stops its process, but nobody
// stopped the turn: it is left as stored, without an end, for the next
// start to find cut off, not recorded as the user's stop.
TEST_F(ChatCodexTest, ATurnTheCoresStopCutsShortIsNotRecordedAsStopped) {
  auto project = add_project("repo");
  const std::string id = start(text_of(project, "id"), "hang");
  ASSERT_TRUE(eventually([&] { return !records("child").empty(); })) << read_file(tmp / "agents.log");
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "running"; }, "running");

  // The explicit stop has to come first: the assignment below constructs the new Core before it
  // destroys the old one, and both use the same directory.
  core->stop();
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  // Read directly, because wait_turns() would wait for a `turn_end` that must not be there.
  const json::array items = chat(id);
  EXPECT_EQ(ends_in(items), 0u) << json::serialize(items);
  EXPECT_EQ(text_of(session(id), "status"), "idle");
}

// A turn that fails (what the real program prints when the service refuses
// it, replayed) or a process that ends without ending its turn is the
// session's error, not a turn ready for review; the next good turn clears it.
TEST_F(ChatCodexTest, AFailedTurnIsTheSessionsErrorUntilATurnFinishes) {
  const std::string kRefused =
      "Codex could not run a command: approval policy is Never; reject command \u2014 you cannot ask for escalated "
      "permissions if the approval policy is Never";
  const std::string refused =
      "unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:45393/v1/responses";
  // The temporary stream closes at the end of this statement, so the rules are complete before the
  // first session starts. "next" and "bad-flag" match no rule here and get the fake's own
  // behaviour.
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "refused", "replay": "codex-exec-unauthorized"},
                                                   {"match": "not run", "replay": "codex-exec-failed-command"},
                                                   {"match": "rejected by 0.165", "replay": "codex-exec-refused-0.165.0"},
                                                   {"match": "rejected by 0.171", "replay": "codex-exec-refused-0.171.0"}]})";
  auto project = add_project("repo");
  EventStream events(*core);
  struct Step {
    const char* message;
    const char* kind;  // of the turn's attention
    std::string error;  // the attention's body and the session's last error; "" for none
  };
  // All steps share one session, so each starts with the error state the previous one left. "not
  // run" is followed directly by another failure, which checks that a new error replaces the old
  // one as well as that a good turn clears it.
  const Step steps[] = {
      {"refused", "error", refused},
      {"next", "finished", ""},
      {"bad-flag", "error", "Codex exited (code 2): bad flag"},
      {"next", "finished", ""},
      // Codex reports a command it never ran as failed, then ends its turn.
      {"not run", "error", "Codex could not run the command: echo kelvo-cmd"},
      // Older versions print no item for it: only their log says so.
      {"rejected by 0.165", "error", kRefused},
      {"next", "finished", ""},
      {"rejected by 0.171", "error", kRefused},
  };
  std::string id;
  std::size_t turns = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    if (id.empty()) {
      id = start(text_of(project, "id"), step.message);
    } else {
      ASSERT_EQ(input(id, step.message).status, 204);
    }
    // Accepts an attention of whatever kind, so a wrong kind fails the comparison below at once
    // instead of running into a timeout.
    auto seen = events.until("session_attention", [&](const json::object& e) {
      return text_of(e.at("data"), "session_id") == id;
    });
    ASSERT_FALSE(seen.empty()) << "no attention";
    const json::value& attention = seen.back().at("data");
    EXPECT_EQ(text_of(attention, "kind"), step.kind);
    // Failed turns count too: the third step, "bad-flag", waits for three turn ends. The session
    // is read after this wait, when it is idle again.
    const json::array items = wait_turns(id, ++turns);
    const json::object s = session(id);
    if (step.error.empty()) {
      EXPECT_EQ(text_of(attention, "body"), "Finished \u2014 ready for review.");
      EXPECT_TRUE(s.at("last_error").is_null()) << json::serialize(s);
    } else {
      EXPECT_EQ(text_of(attention, "body"), step.error);
      EXPECT_EQ(text_of(s, "last_error"), step.error);
      // The failure must also be marked on the transcript's `turn_end`, not just on the session
      // and its attention.
      EXPECT_TRUE(last_end(items).at("is_error").as_bool());
    }
  }
}

}  // namespace
}  // namespace kelvo::e2e
