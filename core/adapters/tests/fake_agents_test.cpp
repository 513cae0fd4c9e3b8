// The fake agents read what the adapters write: Claude's hook settings and
// Codex's notify setting reach the hook command with the event JSON.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/adapters/claude.h"
#include "core/adapters/clis.h"
#include "core/adapters/tests/scoped_env.h"
#include "core/process/process.h"
#include "core/pty/supervisor.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace kelvo::adapters {
namespace {

const std::string kFakeAgents = std::string(KELVO_TEST_FIXTURES) + "/fake-agents";

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a launch spec to its end with `input` on standard input.
process::Output run(const LaunchSpec& spec, const std::filesystem::path& cwd, std::string input) {
  for (const auto& [path, text] : spec.files) std::ofstream(path) << text;
  process::Command cmd;
  cmd.program = spec.program;
  cmd.args = spec.args;
  cmd.cwd = cwd;
  cmd.env = spec.env;
  cmd.stdin_mode = process::Stdin::piped;
  cmd.input = std::move(input);
  auto out = process::run_sync(cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : process::Output{};
}

TEST(FakeAgentsTest, ClaudeRunsItsHooksWithTheEventJson) {
  testing::TempDir dir;
  auto events = dir.path() / "events.jsonl";
  LaunchContext ctx;
  ctx.prompt = "first task";
  ctx.state_dir = dir.path();
  // One JSON document per hook run, one per line.
  ctx.hook_command = "cat >> '" + events.string() + "'; echo >> '" + events.string() + "'";
  auto spec = [&] {
    testing::ScopedEnv bin("KELVO_CLAUDE_BIN", kFakeAgents + "/claude");
    return claude::ClaudeCode().launch(ctx);
  }();
  ASSERT_TRUE(spec) << spec.error().message();

  auto out = run(*spec, dir.path(), "second task\n");
  EXPECT_EQ(out.status.code, 0) << out.err;

  std::vector<std::string> names, prompts;
  for (const auto& line : read_lines(events)) {
    auto doc = boost::json::parse(line).as_object();
    names.emplace_back(doc.at("hook_event_name").as_string());
    EXPECT_EQ(doc.at("session_id").as_string(), *spec->agent_session_id);
    if (auto* p = doc.if_contains("prompt")) prompts.emplace_back(p->as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Stop",
                                             "UserPromptSubmit", "Stop", "SessionEnd"}));
  EXPECT_EQ(prompts, (std::vector<std::string>{"first task", "second task"}));
}

TEST(FakeAgentsTest, CodexRunsItsNotifyProgramAfterATurn) {
  testing::TempDir dir;
  // The notify program, at a path with a space to exercise the hook words.
  std::filesystem::create_directory(dir.path() / "my tools");
  auto recorder = dir.path() / "my tools" / "record";
  auto calls = dir.path() / "calls";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << calls.string() << "'\n";
  chmod(recorder.c_str(), 0755);

  LaunchContext ctx;
  ctx.prompt = "do it";
  ctx.hook_command = "\"" + recorder.string() + "\" hook";
  auto spec = [&] {
    testing::ScopedEnv path("PATH", kFakeAgents);
    return clis::Codex().launch(ctx);
  }();
  ASSERT_TRUE(spec) << spec.error().message();

  auto out = run(*spec, dir.path(), "");
  EXPECT_EQ(out.status.code, 0) << out.err;
  auto lines = read_lines(calls);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hook");
  auto note = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(note.at("type").as_string(), "agent-turn-complete");
  EXPECT_EQ(note.at("input-messages").as_array().at(0).as_string(), "do it");
}

// Each agent answers a prompt that looks like an option as its first turn:
// the fakes read the prompt where the real programs do and, like them,
// refuse an option value that begins with "-".
TEST(FakeAgentsTest, APromptBeginningWithADashIsAnswered) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", kFakeAgents);
  testing::ScopedEnv bin("KELVO_CLAUDE_BIN", kFakeAgents + "/claude");
  // Gemini gets its prompt on the command line in a folder it trusts.
  testing::ScopedEnv gemini_trusts("GEMINI_CLI_TRUST_WORKSPACE", "true");
  const claude::ClaudeCode claude;
  const clis::Codex codex;
  const clis::Gemini gemini;
  const clis::OpenCode opencode;
  for (const std::string prompt : {"- a list item", "--fix the flaky test", "-i"}) {
    for (const AgentAdapter* adapter : std::initializer_list<const AgentAdapter*>{&claude, &codex, &gemini, &opencode}) {
      SCOPED_TRACE(adapter->id() + " with " + prompt);
      LaunchContext ctx;
      ctx.prompt = prompt;
      ctx.state_dir = dir.path();
      ctx.hook_command = "/bin/true";
      auto spec = adapter->launch(ctx);
      ASSERT_TRUE(spec) << spec.error().message();
      auto out = run(*spec, dir.path(), "");
      EXPECT_EQ(out.status.code, 0) << out.out << out.err;
      EXPECT_NE(out.out.find("ok: " + prompt + "\n"), std::string::npos) << out.out;
    }
  }
}

// Started as a chat process, the fake Claude speaks stream-JSON: the given
// id in every message, a streamed turn whose tool input keeps its keys
// unsorted, and a permission request that holds the turn until its answer.
TEST(FakeAgentsTest, ClaudeSpeaksStreamJsonAsAChatProcess) {
  testing::TempDir dir;
  const auto log = dir.path() / "agent.jsonl";
  ChatLaunchContext ctx;
  ctx.context = "context";
  ctx.mcp_config = dir.path() / "mcp.json";
  ctx.uploads_dir = dir.path() / "uploads";
  ctx.conversation = {.id = "0b5e0000-0000-4000-8000-000000000001", .resume = false};
  auto cmd = [&] {
    testing::ScopedEnv bin("KELVO_CLAUDE_BIN", kFakeAgents + "/claude");
    return claude::ClaudeCode().chat_command(ctx);
  }();
  ASSERT_TRUE(cmd) << cmd.error().message();

  const std::string first =
      R"({"message":{"content":[{"text":"stream","type":"text"}],"role":"user"},"parent_tool_use_id":null,"type":"user"})";
  process::Command run;
  run.program = cmd->program;
  run.args = cmd->args;
  run.cwd = dir.path();
  run.env = {{"FAKE_AGENT_LOG", log.string()},
             {"FAKE_AGENT_LOG_ENV", "CLAUDE_CONFIG_DIR,NOT_SET_ANYWHERE"},
             {"CLAUDE_CONFIG_DIR", dir.path().string()}};
  run.stdin_mode = process::Stdin::piped;
  run.input = first + "\n" + R"({"message":{"content":"ask-bash"},"type":"user"})" + "\n" +
              R"({"response":{"request_id":"perm-bash","response":{"behavior":"allow"},"subtype":"success"},"type":"control_response"})" +
              "\n";
  auto out = process::run_sync(run);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;

  std::vector<std::string> kinds;
  std::string tool_use, answer;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    auto msg = boost::json::parse(line).as_object();
    EXPECT_EQ(msg.at("session_id").as_string(), ctx.conversation.id) << line;
    std::string kind(msg.at("type").as_string());
    if (kind == "stream_event") kind += ":" + std::string(msg.at("event").at("type").as_string());
    if (kind == "control_request") kind += ":" + std::string(msg.at("request").at("tool_name").as_string());
    kinds.push_back(kind);
    if (line.find("\"tool_use\"") != std::string::npos) tool_use = line;
    if (line.find("permission: ") != std::string::npos) answer = line;
  }
  // Each message is echoed ("user") as the program takes it, as the
  // command line asks (--replay-user-messages).
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "system", "user", "stream_event:message_start", "stream_event:content_block_start",
                       "stream_event:content_block_delta", "stream_event:content_block_delta",
                       "stream_event:content_block_delta", "stream_event:content_block_stop", "assistant", "user",
                       "result", "user", "control_request:Bash", "assistant", "result"}));
  EXPECT_NE(tool_use.find(R"("input":{"path":"a","b":{"z":1,"a":2}})"), std::string::npos) << tool_use;
  EXPECT_NE(answer.find("permission: allow"), std::string::npos);

  // The log: the arguments and the named variables at the start, each
  // input line as it came.
  auto records = read_lines(log);
  ASSERT_EQ(records.size(), 5u);
  auto start = boost::json::parse(records[0]).as_object();
  EXPECT_EQ(start.at("argv").as_array().size(), cmd->args.size());
  EXPECT_EQ(start.at("env").at("CLAUDE_CONFIG_DIR").as_string(), dir.path().string());
  EXPECT_FALSE(start.at("env").as_object().contains("NOT_SET_ANYWHERE"));
  EXPECT_EQ(boost::json::parse(records[1]).at("text").as_string(), first);
  EXPECT_EQ(boost::json::parse(records[4]).at("code").as_int64(), 0);
}

// A replayed chat capture whose program took two waiting messages in one
// echo (a text block each) reads both before it goes on, so that neither
// gets a turn of its own; each line waits the delay the capture kept.
TEST(FakeAgentsTest, AChatReplayTakesTheMessagesAnEchoHoldsWithItsTiming) {
  for (const char* timing : {"1", "0"}) {
    SCOPED_TRACE(timing);
    testing::TempDir dir;
    std::ofstream(dir.path() / "rules.json") << R"({"chat": [{"match": "first", "replay": "made-chat-taken-together"}]})";
    process::Command run;
    run.program = kFakeAgents + "/claude";
    run.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--replay-user-messages"};
    run.cwd = dir.path();
    run.env = {{"FAKE_AGENT_RULES", (dir.path() / "rules.json").string()}, {"FAKE_AGENT_TIMING", timing}};
    run.stdin_mode = process::Stdin::piped;
    for (const char* text : {"first", "second", "third"}) {
      run.input += R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" +
                   std::string(text) + R"("}]}})" + "\n";
    }
    const auto began = std::chrono::steady_clock::now();
    auto out = process::run_sync(run);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 0) << out->err;
    std::vector<std::string> said;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
      const auto msg = boost::json::parse(line).as_object();
      const std::string kind(msg.at("type").as_string());
      said.push_back(kind == "result" ? "result " + std::string(msg.at("result").as_string()) : kind);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"system", "user", "result one", "user", "result two"}));
    if (std::string(timing) == "1") {
      EXPECT_GE(took, std::chrono::milliseconds(2000));
    }
  }
}

// The records a fake logged of what it took from its keys, as
// "event:text" (pastes, lines added, messages submitted), and whether it
// reads raw keys yet (its "keys" record): keys typed before that would be
// cooked by the line discipline.
struct Typed {
  bool raw = false;
  std::vector<std::string> records;
};
Typed read_typed(const std::filesystem::path& log) {
  Typed out;
  for (const auto& line : read_lines(log)) {
    auto doc = boost::json::parse(line).as_object();
    std::string event(doc.at("event").as_string());
    out.raw = out.raw || event == "keys";
    if (event == "paste" || event == "newline" || event == "input")
      out.records.push_back(event + ":" + std::string(doc.at("text").as_string()));
    if (event == "key") out.records.push_back("key:" + std::string(doc.at("key").as_string()));
    if (event == "typed" && doc.at("kind") == "esc-esc") out.records.push_back("typed:esc-esc");
  }
  return out;
}

// The fake `program` run in `dir` with `script`, logging to `log`.
pty::PtyCommand fake_command(const std::string& program, const std::filesystem::path& dir,
                             const std::filesystem::path& log, std::string script) {
  pty::PtyCommand cmd;
  cmd.program = kFakeAgents + "/" + program;
  cmd.cwd = dir;
  cmd.env = {{"FAKE_AGENT_LOG", log.string()}, {"FAKE_AGENT_SCRIPT", std::move(script)}};
  return cmd;
}

// In a terminal, each fake takes a typed message as the program it plays
// does: Codex and Gemini make an Enter that comes in the same write as the
// text a new line (the message stays in the box), Claude and OpenCode only
// when the text is long; an Enter of its own after a bracketed paste submits
// to all four, and to Codex even in the same write. OpenCode takes two Esc
// in one write as nothing.
TEST(FakeAgentsTest, ATypedMessageIsSubmittedAsEachProgramTakesIt) {
  const std::string kLong(200, 'a');  // longer than Claude and OpenCode take as typed
  const std::string kPaste = "\x1b[200~";
  const std::string kPasteEnd = "\x1b[201~";
  struct Write {
    std::string bytes;
    std::vector<std::string> records;  // "event:text" it makes the fake log
  };
  struct Case {
    const char* program;
    std::vector<Write> writes;
  };
  const std::vector<Case> cases = {
      {"codex",
       {{"Say hi\r", {"newline:Say hi\n"}},
        {kPaste + " again" + kPasteEnd, {"paste: again"}},
        {"\r", {"input:Say hi\n again"}}}},
      {"codex",
       {{kPaste + "line one\nline two" + kPasteEnd + "\r", {"paste:line one\nline two", "input:line one\nline two"}}}},
      {"gemini", {{"Say hi\r", {"newline:Say hi\n"}}, {kPaste + "!" + kPasteEnd, {"paste:!"}}, {"\r", {"input:Say hi\n!"}}}},
      {"gemini", {{kPaste + "Say hi" + kPasteEnd + "\r", {"paste:Say hi", "newline:Say hi\n"}}}},
      {"claude", {{"Say hi\r", {"input:Say hi"}}}},
      {"claude", {{kLong + "\r", {"newline:" + kLong + "\n"}}}},
      {"claude", {{kPaste + "Say hi" + kPasteEnd, {"paste:Say hi"}}, {"\r", {"input:Say hi"}}}},
      {"opencode", {{"Say hi\r", {"input:Say hi"}}}},
      // Two Esc in one write are nothing to OpenCode; to the others, two.
      {"opencode", {{"\x1b\x1b", {"typed:esc-esc"}}, {"\x1b", {"key:esc"}}}},
      {"claude", {{"\x1b\x1b", {"key:esc", "key:esc"}}}},
      {"opencode",
       {{kLong + "\r", {"newline:" + kLong + "\n"}},
        {kPaste + "!" + kPasteEnd, {"paste:!"}},
        {"\r", {"input:" + kLong + "\n!"}}}},
  };
  pty::Supervisor sup;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " given " + c.writes.front().bytes);
    testing::TempDir dir;
    const auto log = dir.path() / "agent.jsonl";
    pty::PtyCommand cmd;
    cmd.program = kFakeAgents + "/" + c.program;
    cmd.cwd = dir.path();
    cmd.env = {{"FAKE_AGENT_LOG", log.string()}, {"FAKE_AGENT_SCRIPT", "submit;key:esc"}};
    auto proc = sup.spawn("agent", cmd, std::nullopt);
    ASSERT_TRUE(proc) << proc.error().message();
    ASSERT_TRUE(testing::eventually([&] { return read_typed(log).raw; }));
    std::vector<std::string> want;
    for (const auto& w : c.writes) {
      ASSERT_TRUE((*proc)->write(w.bytes));
      want.insert(want.end(), w.records.begin(), w.records.end());
      ASSERT_TRUE(testing::eventually([&] { return read_typed(log).records.size() >= want.size(); }))
          << read_lines(log).size();
      // The fake has taken this write (it logged it): the next one comes
      // at least this much later, past the time after a paste in which
      // Gemini takes an Enter as a new line.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(read_typed(log).records, want);
    (*proc)->kill();
  }
  sup.shutdown();
}

// Two messages typed in one go while the program still draws (the core
// types the second as soon as the first went in): the second, read with
// the first, is the next step's, as the program keeps it.
TEST(FakeAgentsTest, KeysTypedAheadAreKeptForTheNextStep) {
  testing::TempDir dir;
  const auto log = dir.path() / "agent.jsonl";
  pty::Supervisor sup;
  const pty::PtyCommand cmd = fake_command("claude", dir.path(), log, "submit;print:drawn;submit;key:esc");
  auto proc = sup.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(testing::eventually([&] { return read_typed(log).raw; }));
  ASSERT_TRUE((*proc)->write("\x1b[200~Say hi\x1b[201~\r\x1b[200~Say bye\x1b[201~\r"));
  const std::vector<std::string> want = {"paste:Say hi", "input:Say hi", "paste:Say bye", "input:Say bye"};
  ASSERT_TRUE(testing::eventually([&] { return read_typed(log).records.size() >= want.size(); }))
      << testing::read_file(log);
  EXPECT_EQ(read_typed(log).records, want);
  (*proc)->kill();
  sup.shutdown();
}

// A dialog whose choice moves with the arrow keys: each arrow the script
// waits for is taken and logged as a key, in either cursor mode a terminal
// sends it in; text typed meanwhile does nothing but is logged as typed.
TEST(FakeAgentsTest, ADialogTakesItsArrowKeys) {
  testing::TempDir dir;
  const auto log = dir.path() / "agent.jsonl";
  pty::Supervisor sup;
  const pty::PtyCommand cmd = fake_command("claude", dir.path(), log, "key:down;key:up;key:enter;print:chosen");
  auto proc = sup.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(testing::eventually([&] { return read_typed(log).raw; }));
  const auto logged = [&] {
    std::vector<std::string> out;
    for (const auto& line : read_lines(log)) {
      auto doc = boost::json::parse(line).as_object();
      if (doc.at("event") == "key") out.push_back(std::string(doc.at("key").as_string()));
      if (doc.at("event") == "typed") out.push_back("typed " + std::string(doc.at("text").as_string()));
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> writes = {
      {"\x1b[B", {"down"}}, {"x", {"down", "typed x"}}, {"\x1bOA", {"down", "typed x", "up"}},
      {"\r", {"down", "typed x", "up", "enter"}}};
  for (const auto& [bytes, want] : writes) {
    ASSERT_TRUE((*proc)->write(bytes));
    ASSERT_TRUE(testing::eventually([&] { return logged().size() >= want.size(); })) << bytes;
    EXPECT_EQ(logged(), want);
  }
  ASSERT_TRUE(testing::eventually([&] { return (*proc)->recent_output().find("chosen") != std::string::npos; }));
  sup.shutdown();
}

// A captured case replayed by the fake reaches the terminal as the real
// program printed it, byte for byte, and ends with the status it ended with.
TEST(FakeAgentsTest, AReplayedCaseGivesTheCapturedBytesAndExitStatus) {
  const std::filesystem::path kCase = kFakeAgents + "/fixtures/screens/claude/trust-declined";
  const std::string first = testing::read_file(kCase / "01-trust.ansi");
  const std::string second = testing::read_file(kCase / "02-exit.ansi");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first.find("\r\n"), std::string::npos) << "the case shows what line ends become";
  testing::TempDir dir;
  const auto log = dir.path() / "agent.jsonl";
  pty::Supervisor sup;
  const pty::PtyCommand cmd =
      fake_command("claude", dir.path(), log,
                   "segment:claude/trust-declined/01;key:enter;segment:claude/trust-declined/02;exit:claude/trust-declined");
  auto proc = sup.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(testing::eventually([&] { return (*proc)->recent_output().size() >= first.size(); }));
  EXPECT_EQ((*proc)->recent_output(), first);
  ASSERT_TRUE((*proc)->write("\r"));
  ASSERT_TRUE(testing::eventually([&] { return (*proc)->exit_code().has_value(); }));
  EXPECT_EQ((*proc)->exit_code(), std::stoi(testing::read_file(kCase / "exit-code")));
  EXPECT_EQ((*proc)->recent_output(), first + second);
  sup.shutdown();
}

// A segment whose capture kept its timing is played with it: its second
// piece comes the captured 400 ms after the first, not at once; a test that
// wants the segments back to back says so.
TEST(FakeAgentsTest, ACapturedSegmentIsPlayedWithItsTiming) {
  struct Case {
    const char* timing;
    bool waits;
  };
  for (const Case c : {Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.timing);
    testing::TempDir dir;
    const auto log = dir.path() / "agent.jsonl";
    pty::Supervisor sup;
    pty::PtyCommand cmd;
    cmd.program = kFakeAgents + "/claude";
    cmd.cwd = dir.path();
    cmd.env = {{"FAKE_AGENT_LOG", log.string()},
               {"FAKE_AGENT_TIMING", c.timing},
               {"FAKE_AGENT_SCRIPT", "stamp:begin;segment:made/timed/01;stamp:end"}};
    auto proc = sup.spawn("agent", cmd, std::nullopt);
    ASSERT_TRUE(proc) << proc.error().message();
    ASSERT_TRUE(testing::eventually([&] { return (*proc)->exit_code().has_value(); }));
    EXPECT_EQ((*proc)->recent_output(), "first second") << "every byte, in order";
    std::map<std::string, double> at;
    for (const auto& line : read_lines(log)) {
      const auto record = boost::json::parse(line).as_object();
      if (record.at("event") == "stamp") at[std::string(record.at("name").as_string())] = record.at("monotonic").to_number<double>();
    }
    ASSERT_EQ(at.size(), 2u);
    if (c.waits) EXPECT_GE(at["end"] - at["begin"], 0.4);
    sup.shutdown();
  }
}

// Every captured segment's timing accounts for its bytes, read for read: a
// segment whose middle frames were cut out (a stream of minutes) with its
// timing left whole played only its first reads' delays, so a turn
// captured over 22 s ended after 5 s and its last frame came early.
TEST(FakeAgentsTest, EachCapturedTimingCoversItsSegment) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(kFakeAgents + "/fixtures/screens")) {
    if (entry.path().extension() != ".timing") continue;
    auto segment = entry.path();
    segment.replace_extension(".ansi");
    std::uintmax_t bytes = 0;
    std::istringstream reads(testing::read_file(entry.path()));
    for (long delay = 0, size = 0; reads >> delay >> size;) bytes += static_cast<std::uintmax_t>(size);
    EXPECT_EQ(bytes, fs::file_size(segment)) << entry.path();
  }
}

// The fake OpenCode keeps its conversations as the real one does: made at
// the first message in the folder it runs in and printed as it exits; "-s"
// takes up the one named (an unknown one ends it with 1), "--continue" the
// latest of the repository, whichever worktree that was made in.
TEST(FakeAgentsTest, OpenCodeTakesUpTheConversationItsArgumentsName) {
  testing::TempDir dir;
  const auto git = [&](std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = dir.path();
    auto out = process::run_sync(cmd);
    ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message());
  };
  git({"init", "-q", "-b", "main", "repo"});
  git({"-C", "repo", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "first"});
  git({"-C", "repo", "worktree", "add", "-q", "-b", "a", "../a"});
  git({"-C", "repo", "worktree", "add", "-q", "-b", "b", "../b"});
  const auto log = dir.path() / "agent.jsonl";
  pty::Supervisor sup;
  // One run in `folder`: a message (when `message`), then the goodbye;
  // gives what it printed, once it ended with `code`.
  auto run = [&](const std::string& folder, std::vector<std::string> args, bool message, int code) {
    pty::PtyCommand cmd;
    cmd.program = kFakeAgents + "/opencode";
    cmd.args = std::move(args);
    cmd.cwd = dir.path() / folder;
    cmd.env = {{"FAKE_AGENT_LOG", log.string()},
               {"HOME", dir.path().string()},
               {"FAKE_AGENT_TIMING", "0"},
               {"FAKE_AGENT_SCRIPT", message ? "submit;segment:opencode/own-conversation/04" : "segment:opencode/own-conversation/04"}};
    auto proc = sup.spawn("agent", cmd, std::nullopt);
    EXPECT_TRUE(proc) << proc.error().message();
    if (!proc) return std::string();
    if (message) {
      EXPECT_TRUE(testing::eventually([&] { return read_typed(log).raw; }));
      EXPECT_TRUE((*proc)->write("Say hi\r"));
    }
    EXPECT_TRUE(testing::eventually([&] { return (*proc)->exit_code().has_value(); }));
    EXPECT_EQ((*proc)->exit_code(), code);
    std::filesystem::remove(log);
    return (*proc)->recent_output();
  };
  auto conversation = [](const std::string& output) {
    const auto at = output.find("opencode -s ");
    return at == std::string::npos ? std::string() : output.substr(at + 12, 30);
  };
  const std::string a = conversation(run("a", {}, true, 0));
  const std::string b = conversation(run("b", {}, true, 0));
  ASSERT_EQ(a.size(), 30u);
  ASSERT_TRUE(a.starts_with("ses_")) << a;
  ASSERT_NE(a, b);
  EXPECT_EQ(conversation(run("a", {"-s", a}, false, 0)), a);
  // The repository's latest: B's, though run in A's folder.
  EXPECT_EQ(conversation(run("a", {"--continue"}, false, 0)), b);
  EXPECT_NE(run("a", {"-s", "ses_unknown"}, false, 1).find("Session not found: ses_unknown"), std::string::npos);
  sup.shutdown();
}

// A case captured in a terminal resized before a segment is played at that
// size: the fake goes on past `size:` only once its terminal has it, as
// the core's terminal gets it from a resize.
TEST(FakeAgentsTest, ASizeStepWaitsForTheTerminalToHaveIt) {
  testing::TempDir dir;
  const auto log = dir.path() / "agent.jsonl";
  const auto stamps = [&] {
    std::vector<std::string> names;
    for (const auto& line : read_lines(log)) {
      const auto record = boost::json::parse(line).as_object();
      if (record.at("event") == "stamp") names.emplace_back(record.at("name").as_string());
    }
    return names;
  };
  pty::Supervisor sup;
  const pty::PtyCommand cmd = fake_command("codex", dir.path(), log, "stamp:waiting;size:70x36;stamp:resized");
  auto proc = sup.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(testing::eventually([&] { return !stamps().empty(); }));
  ASSERT_TRUE((*proc)->resize(100, 36));
  ASSERT_TRUE((*proc)->resize(70, 30));
  EXPECT_EQ(stamps(), std::vector<std::string>{"waiting"}) << "went on at another size";
  ASSERT_TRUE((*proc)->resize(70, 36));
  ASSERT_TRUE(testing::eventually([&] { return (*proc)->exit_code().has_value(); }));
  EXPECT_EQ(stamps(), (std::vector<std::string>{"waiting", "resized"}));
  sup.shutdown();
}

}  // namespace
}  // namespace kelvo::adapters
