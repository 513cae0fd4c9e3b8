// Claude Code chat processes over the fake `claude`: the launch (its command
// line, tool-server file and input), sending, one process for many
// senders, the refusals, and resuming after the agent exited.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/chat/chat_process.h"
#include "core/log/capture.h"
#include "core/process/arg_limit.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

// A chat here keeps one `claude` process for many messages, so the fake's log is read in two ways:
// its "start" records count the processes and its "input" records the messages they took. The
// tests send through the service, wait for items or a status, and then compare that log with the
// stored items, the session's row and the files in its log folder.
class ChatLaunchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  // A stored idle Claude Code chat session working in a folder of its own
  // (`agent` and the folder as given).
  std::string stored(const std::string& agent = "claude-code", std::optional<fs::path> worktree = std::nullopt,
                     std::optional<std::string> project_id = std::nullopt) {
    // Without a project id the one from SetUp is used; an unset folder is passed on as it is, and
    // the base fixture chooses one.
    return stored_chat_session(project_id.value_or(project_.id), "idle", agent, std::move(worktree));
  }

  std::vector<boost::json::object> fake_log(const std::string& event) { return fake_agent_log("claude", event); }


  // The argument after `flag`.
  static std::string after(const std::vector<std::string>& argv, const std::string& flag) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    if (it == argv.end() || it + 1 == argv.end()) return "<none>";
    return *(it + 1);
  }

  std::vector<types::ChatItem> items(const std::string& id) {
    auto all = app_->chat->chat_items(id);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<types::ChatItem>{};
  }

  // `count` is the total since the session began. A plain turn adds three items (message, reply,
  // turn end), so two turns make 6.
  void wait_items(const std::string& id, std::size_t count) {
    wait_until([&] { return items(id).size() >= count; }, std::to_string(count) + " chat items");
  }

  Result<void> send(const std::string& id, const std::string& text) { return run(app_->chat->chat_send(id, text)); }

  std::string column(const std::string& sql, const std::string& id) {
    auto conn = db_->lock();
    auto value = conn->query_row(sql, {db::Value(id)}, [](const db::Row& r) { return r.text(0); });
    return value && *value ? **value : std::string("<none>");
  }

  types::Project project_;
};

TEST_F(ChatLaunchTest, ACreatedSessionLaunchesItsChatAndSendsThePrompt) {
  // A second live project, whose uploads the new session must be denied; the project removed next
  // must add no rule.
  const types::Project other = add(make_repo("other"));
  // A removed project's uploads are nobody's business.
  ASSERT_TRUE(run(app_->projects->remove_project(add(make_repo("gone")).id, true, true)));
  const types::Session s = create({.project_id = project_.id, .prompt = "Add a health check endpoint"});
  ASSERT_EQ(s.mode, types::SessionMode::chat);
  // The fake has started by the time it logs an input, so its "start" record can be read after
  // this wait.
  wait_until([&] { return !fake_log("input").empty(); }, "the first input line");

  const auto starts = fake_log("start");
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> argv = argv_of(starts[0]);
  EXPECT_EQ(starts[0].at("cwd").as_string(), s.worktree_path);
  // The ten fixed words at the front are compared in order; the options after them are looked up
  // by their flag.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 10),
            (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                      "--verbose", "--include-partial-messages", "--replay-user-messages",
                                      "--permission-prompt-tool", "stdio"}));
  EXPECT_EQ(after(argv, "--permission-mode"), "acceptEdits");
  EXPECT_EQ(after(argv, "--add-dir"), (data_ / "uploads" / project_.id).string());
  // The rules of the data folder, the user's credentials, and one rule for
  // the one other live project.
  std::vector<std::string> denied;
  // The rules travel as one argument joined by commas, so this split relies on paths without a
  // comma.
  std::istringstream rules(after(argv, "--disallowedTools"));
  for (std::string rule; std::getline(rules, rule, ',');) denied.push_back(rule);
  // Eighteen fixed rules and one for `other` make 19; a rule for the removed project would make
  // 20.
  ASSERT_EQ(denied.size(), 19u);
  // The data folder's path already begins with a slash, so the rule has two: /tmp/d gives
  // Read(//tmp/d/core.token). Claude Code reads a path with two leading slashes as an absolute
  // one.
  EXPECT_EQ(denied[0], "Read(/" + data_.string() + "/core.token)");
  EXPECT_TRUE(denied[0].starts_with("Read(//"));
  EXPECT_EQ(denied[18], "Read(/" + (data_ / "uploads" / other.id).string() + "/**)");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--session-id");
  // The pattern is that of a random (version 4) UUID: the third group begins with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(argv.back(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << argv.back();
  // The id given to the agent is the one stored; a later process needs it to resume the
  // conversation.
  EXPECT_EQ(column("SELECT agent_session_id FROM session WHERE id = ?1", s.id), argv.back());

  const fs::path mcp = data_ / "logs" / s.id / "mcp.json";
  EXPECT_EQ(after(argv, "--mcp-config"), mcp.string());
  // The session's token stands in this file while the command line carries just the file's path,
  // which is why the file's permissions are checked below.
  EXPECT_EQ(read_file(mcp), R"({"mcpServers":{"kelvo":{"args":["mcp"],"command":"kelvo-core","env":{"KELVO_HOOK_URL":)"
                            R"("http://127.0.0.1:1/hooks/)" +
                                column("SELECT hook_token FROM session WHERE id = ?1", s.id) +
                                R"("},"type":"stdio"}}})");
  struct stat st {};
  ASSERT_EQ(::stat(mcp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(data_ / "logs" / s.id / "agent.log"));

  // The input line holds the prompt alone; the context goes to the agent through its system
  // prompt.
  EXPECT_EQ(fake_log("input")[0].at("text").as_string(),
            R"({"message":{"content":[{"text":"Add a health check endpoint","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"type":"user"})");
  wait_status(s.id, types::SessionStatus::idle);
  wait_items(s.id, 3);
  const auto first = items(s.id);
  ASSERT_GE(first.size(), 1u);
  const auto* prompt = std::get_if<types::UserBody>(&first[0].body);
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->text, "Add a health check endpoint");
  EXPECT_EQ(first[0].seq, 1);
  EXPECT_EQ(column("SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = 'agent_started'", s.id),
            R"({"mode":"chat","program":")" + (fakes() / "claude").string() + R"("})");

  // The live process takes the next message; its item numbers go on.
  ASSERT_TRUE(send(s.id, "  second  "));
  // The start count is read after the second input has arrived, so a process launched for that
  // message would already be in the log.
  wait_until([&] { return fake_log("input").size() == 2; }, "the second input line");
  EXPECT_EQ(fake_log("start").size(), 1u);
  wait_items(s.id, 6);
  const auto second = items(s.id);
  // The spaces around the message are trimmed, and its number 4 follows the three items of the
  // first turn. The time cannot be foretold, so it is copied from the item itself.
  EXPECT_EQ(json::to_string(second[3]), json::to_string(types::ChatItem{4, second[3].at, types::UserBody{"second"}}));
  const std::vector<std::string> kinds = event_kinds(s.id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "input"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "agent_started"), 1);
}

// The user's standing instructions may be of any length: a context too
// long for one argument (Linux starts no program with one of 128 KiB or
// more) reaches Claude Code whole from a private file, and the session works
// as any other; a short one stays on the command line.
TEST_F(ChatLaunchTest, InstructionsOfAnyLengthReachTheAgent) {
  // One length on each side of the argument limit, so that both ways of passing the context are
  // taken.
  for (const std::size_t length : {std::size_t{100}, std::size_t{140'000}}) {
    SCOPED_TRACE(length);
    types::Settings settings;
    // " the end" has eight characters, so the text is exactly `length` long, and its last words
    // show whether the tail arrived.
    settings.instructions = std::string(length - 8, 'i') + " the end";
    ASSERT_TRUE(app_->settings->save_settings(settings));
    // The fake reads its context before its first input.
    const std::size_t inputs = fake_log("input").size();
    const types::Session s = create({.project_id = project_.id, .prompt = "Add a health check endpoint"});
    wait_until([&] { return fake_log("input").size() > inputs; }, "the first input");
    wait_status(s.id, types::SessionStatus::idle);
    EXPECT_EQ(app_->sessions->get(s.id)->last_error, std::nullopt);

    const std::vector<std::string> argv = argv_of(fake_log("start").back());
    // The instructions are the last section of the context, which is why it is enough to compare
    // how the text ends.
    const std::string wanted = "## The user's standing instructions\n" + settings.instructions + "\n";
    const fs::path file = data_ / "logs" / s.id / "context.md";
    if (length < process::kMaxArgBytes) {
      EXPECT_TRUE(after(argv, "--append-system-prompt").ends_with(wanted));
      EXPECT_EQ(after(argv, "--append-system-prompt-file"), "<none>");
      continue;
    }
    EXPECT_EQ(after(argv, "--append-system-prompt"), "<none>");
    EXPECT_EQ(after(argv, "--append-system-prompt-file"), file.string());
    const auto read = fake_log("context");
    // Both rounds have run by now, so a single record also shows that the short context was not
    // read from a file.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].at("text").as_string().ends_with(wanted));
    EXPECT_TRUE(read[0].at("text").as_string().starts_with("You are running inside Kelvo"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ChatLaunchTest, TheAgentEntryGivesModelArgumentsAndEnvironmentThroughTheirFilters) {
  const fs::path repo = make_repo("configured");
  // Each list mixes entries that must reach the agent with entries that must be dropped, so the
  // test fails for a filter that is too strict as well as for one that is too loose.
  write_file(repo / "kelvo.toml", R"([agents.claude-code]
model = "claude-sonnet-4-5"
args = ["--verbose", "--settings", "x.json", "--max-turns=3"]
env = { PATH = "/usr/bin:/bin:/custom", KELVO_PORTS = "a", KELVO_PORT_1 = "9", NODE_OPTIONS = "--inspect", anthropic_api_key = "k" }
)");
  const types::Project p = add(repo);
  auto trust = app_->trust->config_trust(p.id);
  ASSERT_TRUE(trust && trust->hash);
  ASSERT_TRUE(app_->trust->approve_config(p.id, *trust->hash));
  // A value inherited from the shell that runs the tests would reach the agent and look as if the
  // configured one had passed the filter.
  unsetenv("NODE_OPTIONS");
  // Names further variables the fake should log; the KELVO_ ones appear in its record without
  // being named here.
  setenv("FAKE_AGENT_LOG_ENV", "PATH,NODE_OPTIONS,anthropic_api_key", 1);
  const std::string id = stored("claude-code", std::nullopt, p.id);

  // Set up before the send, because the dropped flag is logged during the launch.
  log::Capture logs;
  ASSERT_TRUE(send(id, "hello"));
  wait_until([&] { return !fake_log("start").empty(); }, "the start");
  const boost::json::object start = fake_log("start")[0];
  const std::vector<std::string> argv = argv_of(start);
  // The last two words are the conversation's option and id; the four before them come from
  // kelvo.toml. The dropped `--settings` took its value x.json with it, which would otherwise
  // stand here as a stray argument.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 6, argv.end() - 2),
            (std::vector<std::string>{"--model", "claude-sonnet-4-5", "--verbose", "--max-turns=3"}));
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--effort"), 0);
  const auto dropped = logs.with_message("ignoring agent flag from kelvo.toml");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("flag"), "--settings");

  // Configured variables pass the filter; the core's own environment (its
  // PATH among it, here replaced by the configured one) is passed on.
  std::vector<std::string> env;
  for (const auto& [name, value] : start.at("env").as_object()) {
    for (const char* shown : {"KELVO_HOOK_URL", "KELVO_PORTS", "KELVO_PORT_1", "PATH", "NODE_OPTIONS",
                              "anthropic_api_key"}) {
      if (name == shown) env.push_back(std::string(name) + "=" + std::string(value.as_string()));
    }
  }
  // Sorted so that the comparison does not depend on the order in which the fake logged the
  // variables.
  std::sort(env.begin(), env.end());
  // KELVO_PORT_1, NODE_OPTIONS and anthropic_api_key were configured but are absent, and
  // KELVO_HOOK_URL carries the session's own token.
  EXPECT_EQ(env, (std::vector<std::string>{"KELVO_HOOK_URL=http://127.0.0.1:1/hooks/tok-" + id, "KELVO_PORTS=a",
                                          "PATH=/usr/bin:/bin:/custom"}));
}

TEST_F(ChatLaunchTest, TenConcurrentSendsShareOneProcessAndTakeTenNumbers) {
  const std::string id = stored();
  std::vector<std::future<Result<void>>> sends;
  for (int i = 0; i < 10; ++i) {
    // `i` is captured by value because the loop changes it while the threads are already running.
    sends.push_back(std::async(std::launch::async, [this, id, i] { return send(id, "message " + std::to_string(i)); }));
  }
  for (auto& sent : sends) {
    const Result<void> r = sent.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  // Each message gets its user item, the reply text and the turn's end:
  // thirty numbers, none handed out twice (a repeated one would overwrite
  // its row).
  wait_items(id, 30);
  EXPECT_EQ(fake_log("start").size(), 1u);
  EXPECT_EQ(fake_log("input").size(), 10u);
  // Ten different numbers and ten different texts together show that no message was lost, stored
  // twice or overwritten by another.
  std::set<std::int64_t> user_seqs;
  std::set<std::string> texts;
  for (const auto& item : items(id)) {
    if (const auto* user = std::get_if<types::UserBody>(&item.body)) {
      user_seqs.insert(item.seq);
      texts.insert(user->text);
    }
  }
  EXPECT_EQ(user_seqs.size(), 10u);
  EXPECT_EQ(texts.size(), 10u);
  // The wait above is content with 30 or more; this line rules out an extra item.
  EXPECT_EQ(items(id).size(), 30u);
  // The last reply ends the last turn: no turn's start is told after it.
  wait_status(id, types::SessionStatus::idle);
}

TEST_F(ChatLaunchTest, RefusedLaunchesWriteNothing) {
  // The sessions are stored first, while the environment is still complete; the programs are taken
  // away afterwards.
  const std::string codex = stored("codex");
  const std::string missing = stored("claude-code", tmp_.path() / "no-such-worktree");
  const std::string plain = stored();
  // Neither the variables nor a `claude` or `codex` on the PATH.
  unsetenv("KELVO_CLAUDE_BIN");
  unsetenv("KELVO_CODEX_BIN");
  setenv("PATH", "/usr/bin:/bin", 1);
  // The session with the missing folder has no `claude` to run either, yet its message names the
  // folder: the worktree is checked before the program is looked up.
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {plain, "Claude Code (`claude`) is not installed or not on PATH"},
      {missing, "the session's worktree is missing (" + (tmp_.path() / "no-such-worktree").string() + ")"},
      {codex, "Codex (`codex`) is not installed or not on PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto sent = send(c.id, "hello");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.message);
    // A refusal comes before the first write: no user item, no tool-server file, no event and an
    // unchanged status, so the same message can simply be sent again later.
    EXPECT_TRUE(sent.error().is_invalid());
    EXPECT_TRUE(items(c.id).empty());
    EXPECT_FALSE(fs::exists(data_ / "logs" / c.id / "mcp.json"));
    EXPECT_EQ(event_kinds(c.id), std::vector<std::string>{});
    EXPECT_EQ(column("SELECT status FROM session WHERE id = ?1", c.id), "idle");
  }
}

TEST_F(ChatLaunchTest, AfterTheAgentExitedTheNextMessageResumesItsConversation) {
  const std::string id = stored();
  ASSERT_TRUE(send(id, "hello"));
  wait_items(id, 3);  // user, reply, turn end
  wait_status(id, types::SessionStatus::idle);
  // Read before the crash, so that the later processes are compared with the conversation as it
  // was first started.
  const std::string conversation = column("SELECT agent_session_id FROM session WHERE id = ?1", id);

  ASSERT_TRUE(send(id, "crash"));
  // Idle alone could still be the state left by the first turn; together with the error it shows
  // that the exit has been handled.
  const types::Session crashed = wait_for(
      id, [](const types::Session& s) { return s.status == types::SessionStatus::idle && s.last_error; },
      "the exit's error");
  EXPECT_EQ(crashed.last_error, "The agent exited (code 1): fatal: boom");
  // The ended process is no longer registered for the session, so the next send launches a new
  // one.
  EXPECT_EQ(app_->chat->chat_proc(id), nullptr);

  // The next message resumes the conversation in a new process, also after
  // a restart of the core (whose recovery runs first).
  ASSERT_TRUE(send(id, "again"));
  wait_until([&] { return fake_log("start").size() == 2; }, "the second process");
  std::vector<std::string> argv = argv_of(fake_log("start")[1]);
  // `--resume` with the stored id stands where a first launch has `--session-id`.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--resume", conversation}));
  wait_status(id, types::SessionStatus::idle);
  // Three items each for "hello" and "again" leave two for the turn that crashed.
  wait_items(id, 8);

  // The old service is stopped before another is made over the same data. The new one needs its
  // port set again, as it goes into the agent's hook URL.
  stop(*app_->sessions);
  app_ = make(hook_command());
  app_->sessions->set_port(1);
  ASSERT_TRUE(app_->recovery->recover());
  // The new service has no counter in memory, so the next number can come from the stored items
  // alone.
  const std::int64_t before = items(id).back().seq;
  ASSERT_TRUE(send(id, "after restart"));
  wait_until([&] { return fake_log("start").size() == 3; }, "the third process");
  argv = argv_of(fake_log("start")[2]);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--resume", conversation}));
  wait_status(id, types::SessionStatus::idle);

  std::set<std::int64_t> seqs;
  std::int64_t restarted_at = 0;
  for (const auto& item : items(id)) {
    EXPECT_TRUE(seqs.insert(item.seq).second) << "seq " << item.seq << " repeated";
    if (const auto* user = std::get_if<types::UserBody>(&item.body); user && user->text == "after restart") {
      restarted_at = item.seq;
    }
  }
  // The message takes the number right after the last stored one; a count starting again at 1
  // would collide with the earlier items.
  EXPECT_EQ(restarted_at, before + 1);
}

}  // namespace
}  // namespace kelvo::sessions::testing
