// Codex's JSON events and the chat items their items become.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/chat/codex_events.h"
#include "json/codec.h"

namespace kelvo::chat::codex {
namespace {

namespace bj = boost::json;

// boost::json::parse throws on text that is not JSON, so a typing slip in a table row fails the
// test at once. Lines that are broken by design go through read_line instead.
Event event(std::string_view text) { return read_event(bj::parse(text)); }

// The item's body as stored.
std::string body_json(const Event& e) {
  const Item* item = std::get_if<Item>(&e);
  if (!item) return "<none>";
  // Sequence number and time are fixed at 1 and 0, so the text starts with `{"seq":1,"at":0,` and
  // a test may compare it whole.
  return json::to_string(types::ChatItem{1, 0, item->body});
}

// The wrapper comes off only when the program is a shell, given with or without its directory, and
// the flag is `-lc` or `-c`. What remains loses its outer blanks and then one matching pair of
// quotes: `/bin/sh -c  make  ` gives `make`, while the lone quote in `'x` stays.
TEST(CodexEventsTest, ShellWrappersAreRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"/bin/zsh -lc 'npm test'", "npm test"},
      {R"(bash -lc "ls -la")", "ls -la"},
      {"/bin/sh -c  make  ", "make"},
      {"python -c 'print(1)'", "python -c 'print(1)'"},  // not a shell
      {"npm test", "npm test"},
      {"bash -lc 'x", "'x"},  // one quote is not a pair
      {"bash -lc ''", ""},
      {"", ""},
  };
  // The command is streamed into the failure message because the rows have no names of their own.
  for (const auto& [command, want] : cases) EXPECT_EQ(unwrap_shell(command), want) << command;
}

// Each row runs one event through read_event and looks at the JSON that would be stored. For a
// command, exit code 1 is an error, a null code with status `failed` is one too, and a command
// with neither code nor status is not. A completed command without output stores an empty string,
// whereas one that has just started stores null.
TEST(CodexEventsTest, ItemsBecomeChatItems) {
  // The change from `a` to `b` sits exactly where the cut must fall: 30,000 - 24,000 = 6,000.
  // Keeping one byte too many would show an `a`, and one too few would lose a `b`.
  const std::string big = std::string(6000, 'a') + std::string(24000, 'b');
  const struct {
    std::string what;
    std::string event;
    std::string body;  // the stored item's JSON from `"kind"` on, or "<none>"
  } cases[] = {
      {"command started", R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"/bin/zsh -lc 'npm test'"}})",
       R"("kind":"tool","id":"c1","name":"Bash","input":{"command":"npm test"},"result":null,"is_error":false,"done":false})"},
      {"command failed", R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"npm test","aggregated_output":"1 failing","exit_code":1}})",
       R"("kind":"tool","id":"c1","name":"Bash","input":{"command":"npm test"},"result":"1 failing","is_error":true,"done":true})"},
      // As Codex reports a command it refused to run: failed, with no exit code.
      {"command not run", R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'echo kelvo-cmd'","aggregated_output":"","exit_code":null,"status":"failed"}})",
       R"("kind":"tool","id":"item_1","name":"Bash","input":{"command":"echo kelvo-cmd"},"result":"","is_error":true,"done":true})"},
      {"command without exit code", R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls"}})",
       R"("kind":"tool","id":"c1","name":"Bash","input":{"command":"ls"},"result":"","is_error":false,"done":true})"},
      {"add and update", R"({"type":"item.completed","item":{"id":"f1","type":"file_change","status":"completed","changes":[{"path":"a.txt","kind":"add"},{"path":"b.txt","kind":"update"}]}})",
       R"("kind":"tool","id":"f1","name":"Edit","input":{"changes":[{"kind":"add","path":"a.txt"},{"kind":"update","path":"b.txt"}],"file_path":"a.txt, b.txt"},"result":null,"is_error":false,"done":true})"},
      {"only adds, failed", R"({"type":"item.updated","item":{"id":"f2","type":"file_change","status":"failed","changes":[{"path":"a.txt","kind":"add"}]}})",
       R"("kind":"tool","id":"f2","name":"Write","input":{"changes":[{"kind":"add","path":"a.txt"}],"file_path":"a.txt"},"result":null,"is_error":true,"done":false})"},
      {"no changes", R"({"type":"item.started","item":{"type":"file_change","changes":7}})",
       R"("kind":"tool","id":"","name":"Write","input":{"changes":[],"file_path":""},"result":null,"is_error":false,"done":false})"},
      {"tool call", R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"kelvo","tool":"service_start","arguments":{"name":"web"},"status":"completed","result":{"content":[{"type":"text","text":"Started web."}]}}})",
       R"("kind":"tool","id":"m1","name":"mcp__kelvo__service_start","input":{"name":"web"},"result":"Started web.","is_error":false,"done":true})"},
      {"tool call failed", R"({"type":"item.completed","item":{"id":"m2","type":"mcp_tool_call","status":"failed","error":{"message":"no such tool"}}})",
       R"("kind":"tool","id":"m2","name":"mcp__mcp__tool","input":null,"result":"no such tool","is_error":true,"done":true})"},
      {"web search", R"({"type":"item.started","item":{"id":"w1","type":"web_search","query":"asio"}})",
       R"("kind":"tool","id":"w1","name":"WebSearch","input":{"query":"asio"},"result":null,"is_error":false,"done":false})"},
      {"todo list", R"({"type":"item.started","item":{"id":"t1","type":"todo_list","items":[{"text":"a","completed":true},{"completed":"yes"}]}})",
       R"("kind":"tool","id":"t1","name":"TodoWrite","input":{"todos":[{"content":"a","status":"completed"},{"content":null,"status":"pending"}]},"result":null,"is_error":false,"done":true})"},
      {"message started", R"({"type":"item.started","item":{"id":"a1","type":"agent_message","text":"Hi"}})", "<none>"},
      {"message completed", R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"Hi"}})",
       R"("kind":"text","text":"Hi","streaming":false})"},
      {"blank reasoning", R"({"type":"item.completed","item":{"id":"r0","type":"reasoning","text":"  \n "}})", "<none>"},
      {"reasoning", R"({"type":"item.completed","item":{"id":"r1","type":"reasoning","text":" Why "}})",
       R"("kind":"thinking","text":" Why "})"},
      {"error item", R"({"type":"item.updated","item":{"id":"e1","type":"error","message":""}})",
       R"("kind":"notice","text":"","level":"error"})"},
      {"error item without text", R"({"type":"item.started","item":{"id":"e1","type":"error"}})",
       R"("kind":"notice","text":"Codex reported an error.","level":"error"})"},
      {"unknown item", R"({"type":"item.completed","item":{"id":"x","type":"mystery"}})", "<none>"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the two checks below do not print it.
    SCOPED_TRACE(c.what);
    const std::string got = body_json(event(c.event));
    if (c.body == "<none>") {
      EXPECT_EQ(got, "<none>");
    } else {
      // A search is used because the rows leave out the leading `seq` and `at`. The expected texts
      // run to the closing brace, so an added last field still breaks the match.
      EXPECT_NE(got.find(c.body), std::string::npos) << got;
    }
  }
  // A 30,000-byte output keeps its last 24,000 bytes behind "…".
  bj::object item{{"id", "c1"}, {"type", "command_execution"}, {"command", "cat"}, {"aggregated_output", big}};
  // The mark in front comes on top of the limit: U+2026 takes three bytes in UTF-8, so the result
  // is 24,003 bytes long.
  EXPECT_EQ(command_output(item), "\u2026" + std::string(24000, 'b'));
}

// Only a completed command Codex reports failed without an exit code is one
// it never ran; one that ran and failed, or is still running, is not.
TEST(CodexEventsTest, ACommandReportedFailedWithoutExitCodeNeverRan) {
  // The rows vary one condition at a time. A null exit code and a missing one count alike, exit
  // code 2 proves that the command ran, and a failed file change is no command at all.
  const struct {
    std::string event;
    std::optional<std::string> not_run;
  } cases[] = {
      {R"({"type":"item.completed","item":{"id":"i","type":"command_execution","command":"/bin/bash -lc 'echo kelvo-cmd'","exit_code":null,"status":"failed"}})",
       "echo kelvo-cmd"},
      {R"({"type":"item.completed","item":{"id":"i","type":"command_execution","command":"ls","status":"failed"}})", "ls"},
      {R"({"type":"item.completed","item":{"id":"i","type":"command_execution","command":"ls","exit_code":2,"status":"failed"}})",
       std::nullopt},
      {R"({"type":"item.started","item":{"id":"i","type":"command_execution","command":"ls","exit_code":null,"status":"in_progress"}})",
       std::nullopt},
      {R"({"type":"item.completed","item":{"id":"i","type":"command_execution","command":"ls","exit_code":0,"status":"completed"}})",
       std::nullopt},
      {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[],"status":"failed"}})", std::nullopt},
  };
  // std::get throws for any other alternative, so a row also fails if its event stops becoming an
  // Item. The stored command is the unwrapped one: `/bin/bash -lc 'echo kelvo-cmd'` gives `echo
  // kelvo-cmd`.
  for (const auto& c : cases) EXPECT_EQ(std::get<Item>(event(c.event)).not_run, c.not_run) << c.event;
}

// Boost.JSON with default options refuses lone surrogates and bytes that are not UTF-8. These rows
// therefore hand the raw line to read_line; the event helper would throw on them.
TEST(CodexEventsTest, LinesWithTextThatIsNotQuiteUnicodeKeepTheirEvent) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // The first row ends in an escaped high surrogate without its partner, the second holds a raw
  // 0xFF followed by a raw control byte 0x01. Both broken parts turn into one U+FFFD, while the
  // control byte survives and is written back as an escape.
  const struct {
    std::string line;
    std::string body;
  } cases[] = {
      {R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"ok \ud83d"}})",
       R"({"seq":1,"at":0,"kind":"text","text":"ok )" + fffd + R"(","streaming":false})"},
      {"{\"type\":\"item.completed\",\"item\":{\"id\":\"c1\",\"type\":\"command_execution\",\"command\":\"ls\","
       "\"aggregated_output\":\"\xFF\x01\",\"exit_code\":0}}",
       R"({"seq":1,"at":0,"kind":"tool","id":"c1","name":"Bash","input":{"command":"ls"},"result":")" + fffd +
           R"(\u0001","is_error":false,"done":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_json(read_line(c.line)), c.body) << c.line;
  // The repair is not limited to items: a notice's text gets it too, here for a low surrogate
  // standing alone.
  EXPECT_EQ(std::get<Notice>(read_line(R"({"type":"error","message":"lost \udc00"})")).text, "lost " + fffd);
  // Text that cannot be read as JSON even after the repair yields Ignored, and no exception
  // reaches the caller.
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_line("not JSON")));
}

TEST(CodexEventsTest, TurnAndThreadEvents) {
  EXPECT_EQ(std::get<ThreadStarted>(event(R"({"type":"thread.started","thread_id":"th1"})")).thread_id, "th1");
  // A thread id that is a number is not turned into text; the whole event is dropped.
  EXPECT_TRUE(std::holds_alternative<Ignored>(event(R"({"type":"thread.started","thread_id":1})")));
  const TurnEnded done = std::get<TurnEnded>(event(R"({"type":"turn.completed","usage":{}})"));
  EXPECT_FALSE(done.failed);
  const TurnEnded failed = std::get<TurnEnded>(event(R"({"type":"turn.failed","error":{"message":"overloaded"}})"));
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.message, "overloaded");
  // A failed turn without an error keeps its message empty, so the caller can tell that Codex gave
  // no reason. A notice behaves differently and gets a fixed text, as checked below.
  EXPECT_EQ(std::get<TurnEnded>(event(R"({"type":"turn.failed"})")).message, std::nullopt);
  EXPECT_EQ(std::get<Notice>(event(R"({"type":"error","message":"Reconnecting... 1/5"})")).text, "Reconnecting... 1/5");
  // The fixed text stands in only for a missing message. An empty one is kept as it is, as the
  // error item rows above show.
  EXPECT_EQ(std::get<Notice>(event(R"({"type":"error"})")).text, "Codex reported an error.");
  // Four shapes that must pass without an exception: a type with no event of its own, a type that
  // is not a string, JSON that is not an object, and an item event without its item.
  for (const char* ignored : {R"({"type":"turn.started"})", R"({"type":7})", "[]", R"({"type":"item.started"})"}) {
    EXPECT_TRUE(std::holds_alternative<Ignored>(event(ignored))) << ignored;
  }
}

}  // namespace
}  // namespace kelvo::chat::codex

namespace kelvo::chat::codex {
namespace {

// Codex's log names a command it refused; its other errors, and the
// model's own words about a refusal, are not that.
TEST(CodexEventsTest, ARefusalIsReadFromTheLog) {
  // The escapes spell an em dash in UTF-8. The blank after the last one matters: a hexadecimal
  // digit in that place would be read as part of the escape.
  const std::string refusal =
      "2026-12-16T05:32:17.256722Z ERROR codex_core::tools::router: error=approval policy is Never; reject command "
      "\xe2\x80\x94 you cannot ask for escalated permissions if the approval policy is Never";
  // The reason is what follows `error=` up to the end of its line, without the line break. The
  // unrelated line in front shows that the whole log is searched.
  EXPECT_EQ(refused_in_log("Reading additional input from stdin...\n" + refusal + "\n"),
            "approval policy is Never; reject command \xe2\x80\x94 you cannot ask for escalated permissions if the "
            "approval policy is Never");
  // An error line from the log is not enough by itself; this one tells of a failed approval
  // request and names no rejected command.
  EXPECT_EQ(refused_in_log("2026-12-16T05:32:59Z ERROR codex_app_server: client approval request failed\n"),
            std::nullopt);
  // The words `reject command` alone do not count either, because this line lacks the form of a
  // log entry.
  EXPECT_EQ(refused_in_log("I would reject command lines like that.\n"), std::nullopt);
  EXPECT_EQ(refused_in_log(""), std::nullopt);
}

}  // namespace
}  // namespace kelvo::chat::codex
