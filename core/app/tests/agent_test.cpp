#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <boost/json.hpp>

#include "core/adapters/registry.h"
#include "core/agent/screen_watch.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/app/tests/fixture.h"
#include "core/pty/screen.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

class AgentTest : public ServiceTest {
 protected:
  // The attentions raised for session `id` that reach `sub`, once at least
  // one has come.
  std::vector<types::SessionAttentionEvent> attentions_of(events::Subscription& sub, const std::string& id) {
    std::vector<types::SessionAttentionEvent> attentions;
    wait_until(
        [&] {
          for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
            const auto* e = std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event);
            if (e && e->session_id == id) attentions.push_back(*e);
          }
          return !attentions.empty();
        },
        "the attention");
    return attentions;
  }

  // A program played by `sh -c script` (its arguments `args`), in a
  // terminal of Claude Code's size, and its screen read as Claude Code's,
  // outside any session.
  struct PlayedScreen {
    std::shared_ptr<pty::Proc> proc;
    std::shared_ptr<agent::AgentScreen> screen;
  };
  PlayedScreen claude_played_by(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", script, "sh"});
    pty::PtyCommand command{.program = "/bin/sh", .args = std::move(args), .cwd = tmp_.path(), .cols = 120, .rows = 36};
    auto proc = app_->sessions->pty().spawn("agent", command, std::nullopt);
    EXPECT_TRUE(proc) << proc.error().message();
    if (!proc) return {};
    auto registry = std::make_shared<const adapters::Registry>(adapters::registry({}));
    const adapters::AgentAdapter* claude = adapters::find_adapter(*registry, "claude-code");
    EXPECT_NE(claude, nullptr);
    if (!claude) return {};
    return {*proc, agent::AgentScreen::start(app_->sessions, app_->checkpoints, "01NOSESSION", *proc, registry, *claude)};
  }

  // The statuses session `id` was published with, changes only, until
  // `last`. A short-lived status is told by the published changes, which a
  // busy test thread reads late but never misses.
  std::vector<types::SessionStatus> statuses_until(::kelvo::events::Subscription& events, const std::string& id,
                                                   types::SessionStatus last) {
    std::vector<types::SessionStatus> seen;
    wait_until(
        [&] {
          for (auto r = events.receiver.try_recv(); r.index() == 0 || std::holds_alternative<runtime::Lagged>(r);
               r = events.receiver.try_recv()) {
            if (r.index() != 0) continue;
            const auto* e = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event);
            if (e && e->session.id == id && (seen.empty() || seen.back() != e->session.status))
              seen.push_back(e->session.status);
          }
          return !seen.empty() && seen.back() == last;
        },
        std::string(status_text(last)));
    return seen;
  }

  // A project whose approved kelvo.toml holds `toml`.
  types::Project approved_project(const std::string& toml) {
    const fs::path repo = make_repo();
    write_file(repo / "kelvo.toml", toml);
    const types::Project p = add(repo);
    if (auto trust = app_->trust->config_trust(p.id); trust && trust->hash) {
      EXPECT_TRUE(app_->trust->approve_config(p.id, *trust->hash));
    }
    return p;
  }

  // Feeds every hook event the fake agents ran so far to the service.
  void deliver_hooks(const std::string& session_id) {
    const std::string token = app_->sessions->load(session_id)->hook_token;
    std::istringstream in(read_file(hook_log_));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      ASSERT_TRUE(run(app_->hooks->hook(token, boost::json::parse(line))));
    }
    fs::remove(hook_log_);
  }
};

TEST_F(AgentTest, ClaudeCodeTerminalSessionReportsThroughHooks) {
  const types::Project p = add(make_repo());
  const types::Session s =
      create({.project_id = p.id, .prompt = "add a test", .agent = "claude-code", .mode = "terminal"});
  wait_status(s.id, types::SessionStatus::running);

  // The agent answers its prompt as one turn: SessionStart, UserPromptSubmit, Stop.
  wait_until([&] { return read_file(hook_log_).find("\"Stop\"") != std::string::npos; }, "the Stop hook");
  const SessionRow row = app_->sessions->load(s.id).value();
  ASSERT_TRUE(row.agent_session_id);
  EXPECT_EQ(row.agent_session_id->size(), 36u);

  const auto starts = fake_agent_records("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& argv = starts[0].at("argv").as_array();
  const fs::path settings = data_ / "logs" / s.id / "claude-settings.json";
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0].as_string(), "--settings");
  EXPECT_EQ(argv[1].as_string(), settings.string());
  EXPECT_EQ(argv[2].as_string(), "--session-id");
  EXPECT_EQ(argv[3].as_string(), *row.agent_session_id);
  EXPECT_EQ(argv[4].as_string(), "--");
  EXPECT_EQ(argv[5].as_string(), "add a test");
  EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The state folder and the terminal log in it are the user's alone.
  EXPECT_EQ(fs::status(settings.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(settings.parent_path() / "agent.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto& env = starts[0].at("env").as_object();
  EXPECT_EQ(env.at("KELVO_HOOK_URL").as_string(), "http://127.0.0.1:1/hooks/" + row.hook_token);
  EXPECT_EQ(env.at("KELVO_SESSION_ID").as_string(), s.id);
  EXPECT_EQ(env.at("KELVO_WORKTREE").as_string(), s.worktree_path);

  // The turn's end is the hook's, but the watch may read the reply's lines
  // only after the hooks were handed in (a loaded machine reads the
  // terminal late): it may read the work there first, and the session is
  // idle once its screen caught up.
  deliver_hooks(s.id);
  const types::Session idle = wait_status(s.id, types::SessionStatus::idle);
  EXPECT_TRUE(idle.unread);

  // Input is typed into the agent and recorded.
  ASSERT_TRUE(run(app_->agent->send_input(s.id, "second")));
  wait_until([&] { return fake_agent_records("input").size() == 1; }, "the typed line");
  EXPECT_EQ(fake_agent_records("input")[0].at("text").as_string(), "second");
  const auto kinds = event_kinds(s.id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "input"), 1);

  // A second start while it runs changes nothing.
  ASSERT_TRUE(run(app_->agent->start_agent(s.id, true)));
  EXPECT_EQ(fake_agent_records("start").size(), 1u);
}

TEST_F(AgentTest, ResumeContinuesTheRecordedConversation) {
  const types::Project p = add(make_repo());
  setenv("FAKE_AGENT_SCRIPT", "exit:0", 1);
  const types::Session s =
      create({.project_id = p.id, .prompt = "go", .agent = "claude-code", .mode = "terminal"});
  const types::Session stopped =
      wait_for(s.id, [](const types::Session& x) { return x.status == types::SessionStatus::idle; }, "exit");
  EXPECT_EQ(stopped.last_error, std::nullopt);
  const std::string conversation = app_->sessions->load(s.id)->agent_session_id.value();

  unsetenv("FAKE_AGENT_SCRIPT");
  ASSERT_TRUE(run(app_->agent->start_agent(s.id, true)));
  EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::running);
  wait_until([&] { return fake_agent_records("start").size() == 2; }, "the second start");
  const auto starts = fake_agent_records("start");
  ASSERT_EQ(starts.size(), 2u);
  const auto& argv = starts[1].at("argv").as_array();
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[2].as_string(), "--resume");
  EXPECT_EQ(argv[3].as_string(), conversation);
  auto conn = db_->lock();
  auto payload = conn->query_row(
      "SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = 'agent_started' "
      "ORDER BY ts DESC, rowid DESC LIMIT 1",
      {db::Value(s.id)}, [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(payload.value().value(), R"({"program":")" + (fakes() / "claude").string() + R"(","resume":true})");
}

TEST_F(AgentTest, AgentExitSetsIdleAndAsksForAttention) {
  struct Case {
    const char* script;
    std::optional<std::string> message;
  } cases[] = {
      {"exit:0", std::nullopt},
      {"exit:2", "The agent exited (code 2). Resume to continue."},
  };
  const types::Project p = add(make_repo());
  for (const auto& c : cases) {
    setenv("FAKE_AGENT_SCRIPT", c.script, 1);
    auto sub = bus_->subscribe_since(std::nullopt);
    const types::Session s =
        create({.project_id = p.id, .prompt = c.script, .agent = "claude-code", .mode = "terminal"});
    const types::Session done = wait_for(
        s.id, [](const types::Session& x) { return x.unread && x.status == types::SessionStatus::idle; },
        "the exit");
    EXPECT_EQ(done.last_error, c.message) << c.script;
    ASSERT_EQ(done.processes.size(), 1u);
    EXPECT_EQ(done.processes[0].status, types::ProcessStatus::exited);
    const auto kinds = event_kinds(s.id);
    EXPECT_EQ(kinds.back(), "agent_exited");

    const auto attentions = attentions_of(sub, s.id);
    ASSERT_EQ(attentions.size(), 1u);
    EXPECT_EQ(attentions[0].kind, types::AttentionKind::finished);
    EXPECT_EQ(attentions[0].body, "The agent stopped.");

    // Input now needs a resume first.
    auto input = run(app_->agent->send_input(s.id, "hello"));
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().message(), "the agent is not running; resume it first");
  }
}

TEST_F(AgentTest, OutputHeuristicsFollowTheAgentsScreen) {
  const types::Project p = approved_project(R"([agents.bot]
cmd = "printf 'working\n'; sleep 0.3; printf 'ready> '; read line; echo got $line; sleep 0.5; printf 'ready> '; read other"
prompt_regex = "(?m)^ready> ?$"
idle_seconds = 1
)");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "bot"});
  EXPECT_EQ(s.mode, types::SessionMode::terminal);
  wait_status(s.id, types::SessionStatus::waiting_for_input);

  auto events = bus_->subscribe_since(std::nullopt);
  ASSERT_TRUE(run(app_->agent->send_input(s.id, "more")));
  const auto seen = statuses_until(events, s.id, types::SessionStatus::waiting_for_input);
  EXPECT_NE(std::find(seen.begin(), seen.end(), types::SessionStatus::running), seen.end());
  const types::Session after = app_->sessions->get(s.id).value();
  EXPECT_EQ(after.processes.at(0).kind, "agent");
}

// A custom agent finds its prompt in KELVO_PROMPT only: the longest prompt
// that variable can carry reaches its command whole; one byte more is
// refused before anything of the session is made.
TEST_F(AgentTest, ACustomAgentTakesThePromptItsVariableCanCarry) {
  const types::Project p = approved_project(R"([agents.counter]
cmd = "printf %s \"$KELVO_PROMPT\" | wc -c > \"$KELVO_WORKTREE/../prompt-bytes\""
)");
  config::AgentConfig entry;
  entry.cmd = "true";
  const adapters::Registry agents = adapters::registry({{"counter", entry}});
  const auto limit = adapters::find_adapter(agents, "counter")->prompt_limit();
  ASSERT_TRUE(limit);

  auto refused = run(app_->creation->create({.project_id = p.id, .prompt = std::string(*limit + 1, 'p'), .agent = "counter"},
                                            "", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_invalid());
  EXPECT_EQ(refused.error().message(), "the prompt is too long for counter: at most 131058 bytes");
  {
    auto conn = db_->lock();
    EXPECT_EQ(conn->query_row("SELECT COUNT(*) FROM session", {}, [](const db::Row& r) { return r.int64(0); }).value(),
              0);
  }

  const types::Session s = create({.project_id = p.id, .prompt = std::string(*limit, 'p'), .agent = "counter"});
  const fs::path counted = fs::path(s.worktree_path).parent_path() / "prompt-bytes";
  wait_until([&] { return read_file(counted).ends_with("\n"); }, "the count");
  EXPECT_EQ(std::stoul(read_file(counted)), *limit);
}

TEST_F(AgentTest, QuietWithoutPromptIsIdle) {
  const types::Project p = approved_project(R"([agents.quiet]
cmd = "echo hi; sleep 60"
idle_seconds = 0
)");
  auto events = bus_->subscribe_since(std::nullopt);
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "quiet"});
  const auto seen = statuses_until(events, s.id, types::SessionStatus::idle);
  EXPECT_NE(std::find(seen.begin(), seen.end(), types::SessionStatus::running), seen.end());
}

// Output of an agent that has exited (its last words, or what it left
// running behind it) must not undo the exit: the session ends idle with the
// exit message, every time.
TEST_F(AgentTest, OutputAfterTheExitLeavesTheExitStatus) {
  // Each prints after a first quiet decision; what it leaves behind ignores
  // the hang-up of the terminal and speaks later, then says "done".
  const types::Project p = approved_project(R"([agents.first]
cmd = "trap '' HUP; sleep 1.2; printf 'hi\\n'; (sleep 1.5; printf 'done\\n') & exit 1"
idle_seconds = 1
[agents.late]
cmd = "trap '' HUP; sleep 1.2; (sleep 0.3; printf 'late\\n'; sleep 1.5; printf 'done\\n') & exit 1"
idle_seconds = 1
)");
  // A shell whose user leaves something running and exits; it speaks after
  // the shell's first quiet decision following the exit.
  const std::string shell = create({.project_id = p.id, .prompt = "shell", .agent = "shell"}).id;
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    for (const char* agent : {"first", "late"}) {
      const std::string prompt = agent + std::to_string(round);  // a branch of its own
      ids.push_back(create({.project_id = p.id, .prompt = prompt, .agent = agent}).id);
    }
  }
  wait_status(shell, types::SessionStatus::idle);  // quiet at its prompt
  // (The typed line is echoed: its marker is spelled so that only the
  // output reads "done".)
  ASSERT_TRUE(run(app_->agent->send_input(shell, "trap '' HUP; (sleep 5; echo late; sleep 2; echo do''ne) & exit 1")));
  ids.push_back(shell);
  for (const std::string& id : ids) {
    SCOPED_TRACE(app_->sessions->load(id)->session.agent);
    // The exit's message, with the line the agent printed last when its
    // screen holds one ("hi"; the shell's is its prompt).
    const types::Session exited = wait_for(
        id,
        [&](const types::Session& x) {
          return x.status == types::SessionStatus::idle && x.last_error &&
                 x.last_error->starts_with("The agent exited (code 1)") && !x.processes.empty() &&
                 x.processes[0].status == types::ProcessStatus::exited;
        },
        "the exit");
    wait_until([&] { return read_file(data_ / "logs" / id / "agent.log").find("done") != std::string::npos; },
               "the last output");
    const types::Session after = app_->sessions->get(id).value();
    EXPECT_EQ(after.status, types::SessionStatus::idle);
    EXPECT_EQ(after.last_error, exited.last_error);
  }
}

// The rule underneath: a watcher's decision about a process that has
// exited changes nothing; one about a live process does.
TEST_F(AgentTest, AnExitedProcessNoLongerMovesTheStatus) {
  const types::Project p = approved_project("[agents.done]\ncmd = \"true\"\n");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "done"});
  wait_for(
      s.id,
      [](const types::Session& x) {
        return !x.processes.empty() && x.processes[0].status == types::ProcessStatus::exited;
      },
      "the agent's exit");
  wait_status(s.id, types::SessionStatus::idle);
  const auto spawn = [&](const char* script) {
    pty::PtyCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.cwd = tmp_.path();
    return app_->sessions->pty().spawn("agent", cmd, std::nullopt).value();
  };
  auto ended = spawn("exit 1");
  run(ended->wait());
  auto live = spawn("sleep 60");

  const std::string message = "The agent exited (code 1). Resume to continue.";
  for (const types::SessionStatus from : {types::SessionStatus::idle, types::SessionStatus::running}) {
    app_->sessions->set_status(s.id, from, message);
    for (const Signal seen :
         {Signal::Output, Signal::Quiet, Signal::QuietAsking, Signal::Question}) {
      EXPECT_EQ(app_->sessions->observe(s.id, *ended, seen), std::nullopt);
    }
    const types::Session kept = app_->sessions->get(s.id).value();
    EXPECT_EQ(kept.status, from);
    EXPECT_EQ(kept.last_error, message);
  }
  app_->sessions->set_status(s.id, types::SessionStatus::idle, message);
  EXPECT_EQ(app_->sessions->observe(s.id, *live, Signal::Output), types::SessionStatus::running);
  EXPECT_EQ(app_->sessions->get(s.id)->last_error, std::nullopt);
  live->kill();
  run(live->wait());
}

TEST_F(AgentTest, AiderGetsItsPromptTypedOnceAsOneLine) {
  const types::Project p = add(make_repo());
  setenv("FAKE_AGENT_SCRIPT", "print:aider> ;read;read", 1);
  const types::Session s =
      create({.project_id = p.id, .prompt = "first line\r\nsecond\nthird", .agent = "aider"});
  wait_until([&] { return fake_agent_records("input").size() == 1; }, "the typed prompt");
  EXPECT_EQ(fake_agent_records("input")[0].at("text").as_string(), "first line  second third");
  const auto starts = fake_agent_records("start");
  const auto& argv = starts.at(0).at("argv").as_array();
  for (const auto& a : argv) EXPECT_NE(a.as_string(), "first line\r\nsecond\nthird");
}

TEST_F(AgentTest, TrustQuestionRaisesAttentionOnce) {
  const types::Project p = add(make_repo());
  setenv("FAKE_AGENT_TRUST", "1", 1);
  auto events = bus_->subscribe_since(std::nullopt);
  const types::Session s =
      create({.project_id = p.id, .prompt = "", .agent = "claude-code", .mode = "terminal"});

  // Attentions of this session published so far; with `wait`, waits for
  // the first one.
  auto attentions = [&](bool wait) {
    int n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = events.receiver.try_recv();
      if (r.index() == 3) {
        if (!wait || n > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (r.index() != 0) break;
      const auto* e = std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event);
      if (e && e->session_id == s.id) {
        ++n;
        EXPECT_EQ(e->kind, types::AttentionKind::needs_input);
        EXPECT_EQ(e->body, "The agent is asking to trust this repository (once per repo). Answer in the terminal.");
      }
    }
    return n;
  };
  EXPECT_EQ(attentions(true), 1);
  EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::waiting_for_input);

  // Input would answer the question by accident: refused, nothing typed.
  auto refused = run(app_->agent->send_input(s.id, "1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(), "the agent is asking you something; answer it in the terminal first");

  // The answer typed in the terminal, not echoed, takes the question away
  // and brings more output: no second call for attention.
  auto agent = app_->sessions->procs().agent(s.id);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->write("1\r"));
  app_->agent->typed(s.id, *agent, "1\r");
  wait_until([&] { return read_file(hook_log_).find("SessionStart") != std::string::npos; }, "the answer");
  EXPECT_EQ(attentions(false), 0);
}

// Screens the agent programs draw, as they write them, escape sequences and
// all, read as a terminal shows them.
TEST(AgentScreens, EachAdapterReadsTheScreensOfItsProgram) {
  const auto adapters = adapters::registry({});
  using adapters::QuestionKind;
  using adapters::ScreenState;
  const auto captured = [](const char* name) {
    return read_file(fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "fixtures" / (std::string(name) + ".ansi"));
  };
  struct Case {
    const char* agent;
    const char* what;
    std::string output;
    ScreenState state;
    QuestionKind question = QuestionKind::other;
  } cases[] = {
      {"claude-code", "trust, current wording, words placed by column",
       "\x1b[2GQuick\x1b[8Gsafety\x1b[15Gcheck:\x1b[22GIs\x1b[25Gthis\x1b[30Ga\x1b[32Gproject\x1b[40Gyou"
       "\x1b[44Gcreated\x1b[52Gor\x1b[55Gone\x1b[59Gyou\x1b[63Gtrust?\x1b[70G(Like",
       ScreenState::question, QuestionKind::trust},
      {"claude-code", "trust, its answer", "\x1b[38;5;153m\xe2\x9d\xaf\x1b[4GYes, I trust this folder\x1b[39m",
       ScreenState::question, QuestionKind::trust},
      {"claude-code", "trust, older wording", "Do you trust the files in this folder?\r\n1. Yes, proceed",
       ScreenState::question, QuestionKind::trust},
      {"claude-code", "its prompt", "\xe2\x9d\xaf Try \"fix lint errors\"", ScreenState::unknown},
      {"codex", "sign-in", captured("codex-sign-in"), ScreenState::question, QuestionKind::sign_in},
      {"codex", "trust, words placed by row and column", captured("codex-trust"), ScreenState::question,
       QuestionKind::trust},
      {"codex", "its prompt while it loads", "\x1b[2;1H\xe2\x80\xba Ask Codex to do anything", ScreenState::unknown},
      // Its dialogs are read in their frame, as it draws them.
      {"gemini", "trust", captured("screens/gemini/trust/01-trust"), ScreenState::question, QuestionKind::trust},
      {"gemini", "sign-in", captured("gemini-sign-in"), ScreenState::question, QuestionKind::sign_in},
      // Its prompt row without the frame around it: a screen half drawn.
      {"gemini", "its prompt", " >   Type your message or @path/to/file", ScreenState::loading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + ": " + c.what);
    const auto* adapter = adapters::find_adapter(adapters, c.agent);
    ASSERT_NE(adapter, nullptr);
    pty::Screen screen(120, 36);
    screen.feed(c.output);
    const adapters::ScreenReading reading = adapter->read_screen(screen.shot());
    EXPECT_EQ(reading.state, c.state);
    if (c.state == ScreenState::question) {
      EXPECT_EQ(reading.question, c.question);
    }
  }
}

// The questions of the hook-driven Codex and of the output-watched Gemini
// stop the session as Claude Code's do: waiting for input, with attention
// that says what the agent asks.
TEST_F(AgentTest, SignInAndTrustScreensWaitForTheUser) {
  const types::Project p = add(make_repo());
  const std::string trust = "The agent is asking to trust this repository (once per repo). Answer in the terminal.";
  const std::string sign_in = "The agent wants you to sign in. Answer in the terminal.";
  struct Case {
    const char* agent;
    const char* script;
    std::string body;
  } cases[] = {
      {"codex", "screen:codex-trust;read", trust},
      {"codex", "screen:codex-sign-in;read", sign_in},
      {"gemini", "trust;read", trust},
      {"gemini", "screen:gemini-sign-in;read", sign_in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.script);
    setenv("FAKE_AGENT_SCRIPT", c.script, 1);
    auto sub = bus_->subscribe_since(std::nullopt);
    const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = c.agent, .mode = "terminal"});
    const auto attentions = attentions_of(sub, s.id);
    EXPECT_EQ(attentions[0].kind, types::AttentionKind::needs_input);
    EXPECT_EQ(attentions[0].body, c.body);
    EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::waiting_for_input);
  }
}

// Reports through `out` from the runtime, so that a call that never ends
// fails the test instead of hanging it.
boost::asio::awaitable<void> send_and_report(std::shared_ptr<agent::AgentControl> svc, std::string id, std::string text,
                                std::shared_ptr<std::promise<Result<void>>> out) {
  out->set_value(co_await svc->send_input(std::move(id), std::move(text)));
}

TEST_F(AgentTest, InputIsHandedOverWithoutWaitingForTheAgentToReadIt) {
  const types::Project p = approved_project(R"([agents.deaf]
cmd = "stty raw -echo; echo ready; sleep 1000"
)");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "deaf"});
  wait_until([&] {
    auto agent = app_->sessions->procs().agent(s.id);
    return agent && agent->recent_output().find("ready") != std::string::npos;
  }, "the agent");
  auto send = [&](std::string text) -> std::optional<Result<void>> {
    auto out = std::make_shared<std::promise<Result<void>>>();
    auto answer = out->get_future();
    runtime::spawn(rt_, send_and_report(app_->agent, s.id, std::move(text), out));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  };

  // 8 MB twice: far more than the terminal takes, within what the writer
  // holds; a third time is too much.
  const std::string large(8'000'000, 'x');
  for (int i = 0; i < 2; ++i) {
    auto sent = send(large);
    ASSERT_TRUE(sent) << "the input is still being waited for";
    EXPECT_TRUE(*sent);
  }
  auto refused = send(large);
  ASSERT_TRUE(refused) << "the input is still being waited for";
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().is_conflict());
  EXPECT_EQ(refused->error().message(), "the agent is not reading its input; try again later");
  const auto kinds = event_kinds(s.id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "input"), 2) << "a refused input is not recorded";
}

// A dialog that came up after the service checked the screen, before the
// message was typed: `submit` reads the screen again and types nothing
// into it (neither the message nor the keys that would take it back out,
// which answer or end the dialog).
TEST_F(AgentTest, SubmitTypesNothingIntoADialog) {
  const fs::path case_folder = fakes() / "fixtures" / "screens" / "claude" / "permission-allow";
  const fs::path typed = tmp_.path() / "typed";
  auto [proc, screen] = claude_played_by("stty raw -echo; cat \"$1\" \"$2\"; exec cat > \"$3\"",
                                          {(case_folder / "01-idle.ansi").string(),
                                           (case_folder / "02-dialog.ansi").string(), typed.string()});
  ASSERT_TRUE(screen);
  wait_until([&] { return run(screen->read_now()).state == adapters::ScreenState::question; }, "the dialog");

  auto sent = run(screen->submit("Say hi"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), agent::kAgentAsking);
  // What it typed, if anything, reaches the program before this mark.
  ASSERT_TRUE(proc->write("."));
  wait_until([&] { return fs::exists(typed) && read_file(typed).ends_with("."); }, "the mark");
  EXPECT_EQ(read_file(typed), ".");
  proc->kill();
  run(proc->wait());
}

// A message sent right after a stop, while the program still draws the
// turn at work: it waits until the program showed the stop. Typed at once,
// it would reach the program in the same read as the Esc (taken as one Alt
// key: the turn goes on) or before Claude put the stopped message back in
// its box (the two then go out glued); typed after, it clears the box first.
// Claude may draw its prompt with the box empty first and give the message
// back a moment later (`gap`: how long the fake holds that frame, as Claude
// holds it on a loaded machine).
TEST_F(AgentTest, AMessageRightAfterAStopWaitsForTheStop) {
  const fs::path case_folder = fakes() / "fixtures" / "screens" / "claude" / "stopped-then-message";
  struct Case {
    const char* name;
    std::vector<std::string> stop;  // the frames the program draws for the stop
  };
  const std::vector<Case> cases = {
      {"given back at once", {"03-stopped"}},
      {"prompt first, given back after", {"04-cleared", "gap", "03-stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path esc = tmp_.path() / (std::string(c.name) + ".esc");
    const fs::path go = tmp_.path() / (std::string(c.name) + ".go");
    const fs::path typed = tmp_.path() / (std::string(c.name) + ".typed");
    std::string frames;
    for (const auto& f : c.stop) {
      frames += f == "gap" ? "sleep 0.3; " : "cat '" + (case_folder / (f + ".ansi")).string() + "'; ";
    }
    auto [proc, screen] = claude_played_by(
        "stty raw -echo; cat \"$1\"; dd bs=1 count=1 of=\"$2\" 2>/dev/null; "
        "while [ ! -e \"$3\" ]; do sleep 0.05; done; " + frames + "exec cat > \"$4\"",
        {(case_folder / "02-working.ansi").string(), esc.string(), go.string(), typed.string()});
    ASSERT_TRUE(screen);
    wait_until([&] { return run(screen->read_now()).state == adapters::ScreenState::working; }, "the turn at work");

    ASSERT_TRUE(run(screen->interrupt()));
    auto out = std::make_shared<std::promise<Result<void>>>();
    auto answer = out->get_future();
    auto send = [](std::shared_ptr<agent::AgentScreen> screen,
                   std::shared_ptr<std::promise<Result<void>>> out) -> boost::asio::awaitable<void> {
      out->set_value(co_await screen->submit("Say hi"));
    };
    runtime::spawn(rt_, send(screen, out));
    // The program takes its time to draw the stop (the message is on its way).
    { std::ofstream touch(go); }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    ASSERT_TRUE(proc->write("."));
    wait_until([&] { return fs::exists(typed) && read_file(typed).ends_with("."); }, "the mark");
    const std::string got = read_file(typed);
    EXPECT_TRUE(got.starts_with("\x03")) << "the stopped message was not cleared first: " << got;
    EXPECT_NE(got.find("Say hi"), std::string::npos) << got;
    proc->kill();
    run(proc->wait());
  }
}

// Input to a terminal session still starting (its setup script runs, held
// here until the test lets it end) waits for its agent and goes in once
// the agent runs: the shell runs the command typed.
TEST_F(AgentTest, InputToASessionStillStartingGoesInOnceItsAgentRuns) {
  const fs::path go = tmp_ / "go";
  const types::Project p = approved_project("[setup]\nscript = \"while [ ! -f '" + go.string() +
                                            "' ]; do sleep 0.02; done\"\n");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "shell"});
  const types::Session held = wait_for(
      s.id, [](const types::Session& x) { return x.setup_status == types::SetupStatus::running; }, "setup running");
  ASSERT_EQ(held.status, types::SessionStatus::setting_up);
  auto sent =
      std::async(std::launch::async, [&] { return run(app_->agent->send_input(s.id, "echo typed > typed.txt")); });
  // (A moment for the input to come while the setup still runs.)
  sent.wait_for(std::chrono::milliseconds(200));
  write_file(go, "");
  const Result<void> taken = sent.get();
  ASSERT_TRUE(taken) << taken.error().message();
  wait_until([&] { return fs::exists(fs::path(held.worktree_path) / "typed.txt"); }, "the command typed");
}

// One whose setup outlasts the wait is refused as still starting (409);
// one whose setup fails meanwhile, as one whose agent does not run.
TEST_F(AgentTest, InputToASessionStillStartingIsRefusedPastTheWaitOrWhenItsSetupFails) {
  const fs::path go = tmp_ / "go";
  const types::Project p = approved_project("[setup]\nscript = \"while [ ! -f '" + go.string() +
                                            "' ]; do sleep 0.02; done; exit 1\"\n");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "shell"});
  wait_for(s.id, [](const types::Session& x) { return x.setup_status == types::SetupStatus::running; },
           "setup running");
  const Result<void> late = run(app_->agent->send_input(s.id, "hello"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_conflict());
  EXPECT_EQ(late.error().message(), agent::kStillStarting);

  auto sent = std::async(std::launch::async, [&] { return run(app_->agent->send_input(s.id, "hello")); });
  // (A moment for the input to come while the setup still runs.)
  sent.wait_for(std::chrono::milliseconds(200));
  write_file(go, "");
  const Result<void> failed = sent.get();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is_conflict());
  EXPECT_EQ(failed.error().message(), agent::kAgentNotRunning);
  EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::error);
}

TEST_F(AgentTest, InterruptWritesTheAdaptersKeys) {
  const types::Project p = add(make_repo());
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "shell"});

  auto none = run(app_->agent->interrupt(s.id));
  if (!app_->sessions->procs().agent(s.id)) {
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "the agent is not running; resume it first");
  }
  wait_status(s.id, types::SessionStatus::running);
  EXPECT_TRUE(run(app_->agent->interrupt(s.id)));

  // A killed agent's input is closed; once it has exited, it must be
  // resumed first, as for input.
  auto agent = app_->sessions->procs().agent(s.id);
  agent->kill();
  auto closed = agent->write("\x03");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "process input is closed");
  wait_for(
      s.id, [](const types::Session& x) { return x.processes.at(0).status == types::ProcessStatus::exited; },
      "the exit");
  auto gone = run(app_->agent->interrupt(s.id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the agent is not running; resume it first");

  auto unknown = run(app_->agent->interrupt("01NOPE"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_not_found());
}

TEST_F(AgentTest, MissingWorktreeAndUnavailableAgent) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[agents.mine]\ncmd = \"true\"\n");
  const types::Project p = add(repo);
  ASSERT_TRUE(app_->trust->approve_config(p.id, *app_->trust->config_trust(p.id)->hash));
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "mine"});
  // Its agent (`true`) must have ended: a start while it still runs would
  // rightly do nothing and succeed.
  wait_for(
      s.id,
      [](const types::Session& x) {
        for (const auto& proc : x.processes) {
          if (proc.kind == "agent" && proc.status == types::ProcessStatus::exited) return true;
        }
        return false;
      },
      "the agent's exit");

  // The custom agent goes when its entry leaves the file.
  write_file(repo / "kelvo.toml", "[project]\nname = \"x\"\n");
  auto gone = run(app_->agent->start_agent(s.id, true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "agent mine is not available in this project");

  fs::remove_all(s.worktree_path);
  auto missing = run(app_->agent->start_agent(s.id, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the session's worktree is missing (" + s.worktree_path + ")");
}

TEST_F(AgentTest, ConcurrentStartsRunOneAgent) {
  const types::Project p = add(make_repo());
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "shell"});
  wait_status(s.id, types::SessionStatus::running);
  app_->sessions->procs().agent(s.id)->kill();
  wait_for(
      s.id, [](const types::Session& x) { return x.processes.at(0).status == types::ProcessStatus::exited; },
      "the exit");

  std::vector<std::future<Result<void>>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return run(app_->agent->start_agent(s.id, true)); }));
  }
  for (auto& f : starts) EXPECT_TRUE(f.get());
  int running = 0;
  const types::Session after = app_->sessions->get(s.id).value();
  for (const auto& proc : after.processes) running += proc.status == types::ProcessStatus::running;
  EXPECT_EQ(running, 1);
}

TEST_F(AgentTest, TheExitOfALetGoAgentSaysNothing) {
  const types::Project p = add(make_repo());
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "shell"});
  wait_status(s.id, types::SessionStatus::running);
  auto agent = app_->sessions->procs().agent(s.id);
  auto sub = bus_->subscribe_since(std::nullopt);

  // Archiving and shutdown take the session's processes out before
  // stopping them; their exits must not mark the session idle or unread.
  app_->sessions->procs().shutdown();
  run(agent->wait());
  wait_until([&] { return event_kinds(s.id).back() == "agent_exited"; }, "the exit to be recorded");
  const types::Session after = app_->sessions->get(s.id).value();
  EXPECT_EQ(after.status, types::SessionStatus::running);
  EXPECT_FALSE(after.unread);
  for (;;) {
    auto r = sub.receiver.try_recv();
    if (r.index() != 0) break;
    EXPECT_EQ(std::get_if<types::SessionAttentionEvent>(&std::get<0>(r)->event), nullptr);
  }
}

// An exited agent leaves nothing of its turn behind (its screen and its
// turn hold its terminal): only a moment in which its last hooks change
// nothing, and not even that once the session is archived.
TEST_F(AgentTest, NothingOfAnExitedAgentsTurnIsKept) {
  const types::Project p = add(make_repo());
  setenv("FAKE_AGENT_SCRIPT", "exit:0", 1);
  const auto exited = [&] {
    const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "claude-code", .mode = "terminal"});
    wait_for(
        s.id, [](const types::Session& x) { return x.unread && x.status == types::SessionStatus::idle; },
        "the exit told");
    return s;
  };

  app_->agent->set_last_hooks_window(std::chrono::milliseconds(100));
  const types::Session ended = exited();
  wait_until([&] { return !app_->agent->holds_turn(ended.id); }, "the exited agent's turn to go");

  app_->agent->set_last_hooks_window(std::chrono::hours(1));
  const types::Session archived = exited();
  EXPECT_TRUE(app_->agent->holds_turn(archived.id)) << "its last hooks' moment";
  ASSERT_TRUE(run(app_->archiver->archive(archived.id, true, false)));
  EXPECT_FALSE(app_->agent->holds_turn(archived.id));
}

TEST_F(AgentTest, AnAgentThatCannotBeRecordedIsStopped) {
  const types::Project p = add(make_repo());
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "CREATE TRIGGER refuse_conversation BEFORE UPDATE OF agent_session_id ON session "
        "BEGIN SELECT RAISE(ABORT, 'cannot record the conversation'); END",
        {}));
  }
  setenv("FAKE_AGENT_SCRIPT", "print:up;sleep:60", 1);
  const types::Session s =
      create({.project_id = p.id, .prompt = "x", .agent = "claude-code", .mode = "terminal"});
  const types::Session failed = wait_status(s.id, types::SessionStatus::error);
  EXPECT_NE(failed.last_error.value_or("").find("cannot record the conversation"), std::string::npos);
  EXPECT_EQ(app_->sessions->procs().agent(s.id), nullptr);

  // Nothing is left running in the worktree.
  auto running_in_worktree = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
      if (!ec && cwd == fs::path(s.worktree_path)) return true;
    }
    return false;
  };
  wait_until([&] { return !running_in_worktree(); }, "the agent to be stopped");
}

TEST_F(AgentTest, TitlesFromTheAgentReplaceTheDerivedOne) {
  const types::Project p = add(make_repo());
  app_->titles->set_ai_titles_allowed(true);
  // The fake answers the title request; the terminal agent of the same
  // program prints the same and ends.
  setenv("FAKE_CLAUDE_TITLE_REPLY", R"("Fix the login page."\nsecond line)", 1);
  setenv("FAKE_AGENT_SCRIPT", R"(print:"Fix the login page."
second line
)", 1);
  const types::Session s = create(
      {.project_id = p.id, .prompt = "please fix the login page", .agent = "claude-code", .mode = "terminal"});
  EXPECT_EQ(s.title, "please fix the login page");
  wait_for(s.id, [](const types::Session& x) { return x.title == "Fix the login page"; }, "the new title");

  // Too short a prompt, or a title given: no request.
  const types::Session short_prompt =
      create({.project_id = p.id, .prompt = " 11 letters ", .agent = "claude-code", .mode = "terminal"});
  const types::Session titled = create({.project_id = p.id,
                                        .prompt = "a long enough prompt",
                                        .title = "Mine",
                                        .agent = "claude-code",
                                        .mode = "terminal"});
  wait_status(short_prompt.id, types::SessionStatus::idle);
  wait_status(titled.id, types::SessionStatus::idle);
  for (const auto& start : fake_agent_records("start")) {
    const auto& argv = start.at("argv").as_array();
    if (!argv.empty() && argv[0].as_string() == "-p") {
      EXPECT_NE(argv.back().as_string().find("please fix the login page"), std::string::npos);
    }
  }
  int title_requests = 0;
  for (const auto& start : fake_agent_records("start")) {
    title_requests += !start.at("argv").as_array().empty() && start.at("argv").as_array()[0].as_string() == "-p";
  }
  EXPECT_EQ(title_requests, 1);
  EXPECT_EQ(app_->sessions->get(titled.id)->title, "Mine");
}

TEST_F(AgentTest, Rename) {
  const types::Project p = approved_project("[run.web]\ncmd = \"true\"\n");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "shell"});
  ASSERT_EQ(s.services.size(), 1u);
  // kelvo.toml changed after its last reading (and so needs approval again):
  // the answer reads it as `get` does, and the event shows the same record.
  write_file(fs::path(p.root_path) / "kelvo.toml", "[run.web]\ncmd = \"true\"\n[run.docs]\ncmd = \"true\"\n");
  auto events = bus_->subscribe_since(std::nullopt);
  auto renamed = app_->sessions->rename(s.id, "  New name  ");
  ASSERT_TRUE(renamed && *renamed);
  // The record given back is the one `get` reads afterwards.
  EXPECT_EQ(kelvo::json::to_string(**renamed), kelvo::json::to_string(*app_->sessions->get(s.id)));
  EXPECT_EQ((*renamed)->title, "New name");
  EXPECT_TRUE((*renamed)->services.empty());
  // The first record with the new title is the rename's own.
  std::optional<types::Session> sent;
  for (auto r = events.receiver.try_recv(); !sent && r.index() == 0; r = events.receiver.try_recv()) {
    const auto* e = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event);
    if (e && e->session.id == s.id && e->session.title == "New name") sent = e->session;
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(kelvo::json::to_string(*sent), kelvo::json::to_string(**renamed));
  auto empty = app_->sessions->rename(s.id, " \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the title is empty");
  auto unknown = app_->sessions->rename("01NOPE", "x");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace kelvo::sessions::testing
