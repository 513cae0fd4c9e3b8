// Claude Code chat sessions through the built core: the fake `claude` in
// its stream-JSON mode stands in for the agent, logging its command line,
// environment and every line it reads; the tests follow the transcript over
// HTTP and the session on the event WebSocket.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/process_table.h"
#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kPrompt = "Add a health check endpoint";
constexpr const char* kFinished = "Finished \u2014 ready for review.";

// JSON as the core may send it: tool inputs nest deeper than the 32 levels
// a default parse allows.
json::value parse(const std::string& text) {
  json::parse_options deep;
  deep.max_depth = 256;
  return json::parse(text, json::storage_ptr(), deep);
}

// The items of a transcript as the core wrote them, each without its
// number and time: `{"kind":...}`, byte for byte.
std::vector<std::string> shapes(const std::string& body) {
  static const std::regex head(R"(^\{"seq":\d+,"at":\d+,)");
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 1) start = i;
    } else if (c == '}' || c == ']') {
      if (--depth == 1) out.push_back(std::regex_replace(body.substr(start, i + 1 - start), head, "{"));
    }
  }
  return out;
}

std::int64_t seq_of(const json::value& item) { return item.at("seq").as_int64(); }

std::string kind_of(const json::value& item) { return text_of(item, "kind"); }

// The argument after `flag`; "" when there is none.
std::string after(const json::array& argv, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i].is_string() && argv[i].as_string() == flag) return std::string(argv[i + 1].as_string());
  }
  return "";
}

// The argument `back` places before the end (0: the last one).
std::string from_end(const json::array& argv, std::size_t back) {
  if (argv.size() <= back) return "";
  const json::value& a = argv[argv.size() - 1 - back];
  return a.is_string() ? std::string(a.as_string()) : "";
}

bool has_arg(const json::array& argv, const std::string& arg) {
  return std::any_of(argv.begin(), argv.end(), [&](const json::value& a) { return a.is_string() && a.as_string() == arg; });
}

// How many live (not zombie) processes are in process group `pgid`.
int live_in_group(pid_t pgid) {
  const auto all = kelvo::process::process_table();
  return static_cast<int>(std::count_if(all.begin(), all.end(),
                                        [&](const auto& p) { return p.group == pgid && !p.zombie; }));
}

class ChatTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()},
             {"FAKE_AGENT_LOG_ENV", "PATH,NODE_OPTIONS,CLAUDE_CONFIG_DIR"},
             {"CLAUDE_CONFIG_DIR", (tmp / "claude-config").string()},
             {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }

  // The fake's reply rules from the next message on.
  void rules(const std::string& text) { std::ofstream(tmp / "rules.json") << text; }

  // The attention events of session `id` up to and including the first of
  // `kind`; fails the test when none of that kind comes.
  std::vector<json::object> attention_until(EventStream& events, const std::string& id, const std::string& kind) {
    std::vector<json::object> seen;
    for (auto& e : events.until("session_attention", [&](const json::object& e) {
           return text_of(e.at("data"), "session_id") == id && text_of(e.at("data"), "kind") == kind;
         })) {
      if (text_of(e, "type") == "session_attention" && text_of(e.at("data"), "session_id") == id) {
        seen.push_back(e.at("data").as_object());
      }
    }
    if (seen.empty()) ADD_FAILURE() << "no `" << kind << "` attention for " << id;
    return seen;
  }

  // Follows session `id` up to its next attention: it must be the one
  // `finished` of the session's turn, told with the session's one `idle`,
  // after the agent's `turns`-th turn end and not before.
  void worked_until_its_last_turn_ended(EventStream& events, const std::string& id, std::size_t turns) {
    std::size_t turn_ends = 0;
    std::vector<std::string> told;
    for (const auto& e : events.until("session_attention", [&](const json::object& e) {
           return text_of(e.at("data"), "session_id") == id;
         })) {
      const json::value* data = e.if_contains("data");
      if (!data || !data->is_object()) continue;
      if (text_of(e, "type") == "chat_item" && text_of(*data, "session_id") == id &&
          kind_of(data->at("item")) == "turn_end") {
        ++turn_ends;
      }
      if (text_of(e, "type") == "session_updated" && text_of(updated_session(e), "id") == id) {
        told.push_back(std::to_string(turn_ends) + " " + text_of(updated_session(e), "status"));
      }
      if (text_of(e, "type") == "session_attention") told.push_back(text_of(*data, "kind"));
    }
    EXPECT_EQ(turn_ends, turns);
    ASSERT_GE(told.size(), 2u) << "the session's turn was never told to end";
    EXPECT_EQ(told.back(), "finished");
    EXPECT_EQ(told[told.size() - 2], std::to_string(turns) + " idle");
    EXPECT_EQ(std::count_if(told.begin(), told.end(), [](const std::string& t) { return t.ends_with(" idle"); }), 1)
        << ::testing::PrintToString(told);
    EXPECT_EQ(text_of(session(id), "status"), "idle");
  }

  // The fake agents' log records of `event`, in order (a line still being
  // written is left for the next look).
  std::vector<json::object> records(const std::string& event) {
    std::vector<json::object> out;
    const std::string text = read_file(tmp / "agents.log");
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      json::value v = parse(text.substr(at, end - at));
      if (v.is_object() && text_of(v, "event") == event) out.push_back(v.as_object());
    }
    return out;
  }

  // The lines the agent process `pid` read, in order.
  std::vector<std::string> inputs_of(std::int64_t pid) {
    std::vector<std::string> out;
    for (const auto& r : records("input")) {
      if (r.at("pid").as_int64() == pid) out.push_back(text_of(r, "text"));
    }
    return out;
  }

  // Waits until the agents' log holds `n` records of `event`; gives them.
  std::vector<json::object> wait_records(const std::string& event, std::size_t n) {
    std::vector<json::object> got;
    if (!eventually([&] { return (got = records(event)).size() >= n; })) {
      ADD_FAILURE() << "never " << n << " `" << event << "` records; the log:\n" << read_file(tmp / "agents.log");
    }
    return got;
  }

  // Waits until the agent process `pid` read a line satisfying `pred`.
  bool wait_input(std::int64_t pid, const std::function<bool(const std::string&)>& pred) {
    return eventually([&] {
      auto lines = inputs_of(pid);
      return std::any_of(lines.begin(), lines.end(), pred);
    });
  }

  std::string start_chat(const std::string& project_id, const std::string& prompt) {
    return text_of(create_session(json::serialize(
                       json::object{{"project_id", project_id}, {"prompt", prompt}, {"agent", "claude-code"}})),
                   "id");
  }

  Reply input(const std::string& id, const std::string& text) {
    return api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", text}}));
  }

  std::string chat_text(const std::string& id) {
    auto r = api->get("/api/v1/sessions/" + id + "/chat");
    if (r.status != 200) throw std::runtime_error("reading the chat of " + id + ": " + r.body);
    return r.body;
  }
  json::array chat(const std::string& id) { return parse(chat_text(id)).as_array(); }

  // Waits until the transcript satisfies `pred`; gives the last one read.
  json::array wait_chat(const std::string& id, const std::function<bool(const json::array&)>& pred,
                        const std::string& what) {
    json::array last;
    if (!eventually([&] { return pred(last = chat(id)); })) {
      ADD_FAILURE() << "the chat of " << id << " never got " << what << "; last: " << json::serialize(last);
    }
    return last;
  }

  // Waits for the `n`-th turn_end of the transcript.
  json::array wait_turns(const std::string& id, std::size_t n) {
    return wait_chat(id, [&](const json::array& items) {
      return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const json::value& i) {
               return kind_of(i) == "turn_end";
             })) >= n;
    }, std::to_string(n) + " turn ends");
  }

  // Approves the project's kelvo.toml as it is now.
  void approve(const std::string& project_id) {
    const std::string url = "/api/v1/projects/" + project_id + "/config/trust";
    auto review = api->get(url);
    ASSERT_EQ(review.status, 200) << review.body;
    auto approved = api->post(url, json::serialize(json::object{{"hash", text_of(review.json(), "hash")}}));
    ASSERT_EQ(approved.status, 200) << approved.body;
  }

  std::string hook_token(const std::string& id) {
    sqlite3* db = nullptr;
    std::string token;
    if (sqlite3_open_v2((core->data_dir() / "kelvo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT hook_token FROM session WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return token;
  }

  static void expect_distinct_seqs(const json::array& items) {
    std::set<std::int64_t> seen;
    for (const auto& item : items) EXPECT_TRUE(seen.insert(seq_of(item)).second) << "seq " << seq_of(item) << " twice";
  }
};

TEST_F(ChatTest, FromThePromptToAStreamedTurn) {
  // The configured environment: PATH passes, NODE_OPTIONS never does.
  const std::string configured_path = "/usr/bin:/bin:" + (tmp / "configured-bin").string();
  auto other = add_project("other");
  auto project = add_project("repo", {{"kelvo.toml", "[env]\nNODE_OPTIONS = \"--max-old-space-size=64\"\nPATH = \"" +
                                                        configured_path + "\"\n"}});
  const std::string project_id = text_of(project, "id");
  approve(project_id);
  EventStream events(*core);

  const std::string id = start_chat(project_id, kPrompt);
  std::vector<std::string> statuses;
  auto seen = events.until("session_attention", [&](const json::object& e) {
    const auto& data = e.at("data");
    return text_of(data, "session_id") == id && text_of(data, "body") == kFinished;
  });
  ASSERT_FALSE(seen.empty()) << "the first turn never finished";
  for (const auto& e : seen) {
    if (text_of(e, "type") == "session_updated" && text_of(updated_session(e), "id") == id) {
      statuses.push_back(text_of(updated_session(e), "status"));
    }
  }
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "running"), statuses.end());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "idle");

  // The one process: its command line, environment and first input line.
  auto starts = wait_records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  const auto& start = starts[0];
  const json::array& argv = start.at("argv").as_array();
  const std::string d = core->data_dir().string();
  EXPECT_EQ(after(argv, "--input-format"), "stream-json");
  EXPECT_EQ(after(argv, "--permission-mode"), "acceptEdits");
  EXPECT_EQ(after(argv, "--add-dir"), d + "/uploads/" + project_id);
  const std::string denied = "Read(/" + d + "/core.token),Read(/" + d + "/core.json),Read(/" + d +
                             "/settings.json),Read(/" + d + "/kelvo.db),Read(/" + d + "/kelvo.db-wal),Read(/" + d +
                             "/kelvo.db-shm),Read(~/.ssh/**),Read(~/.aws/**),Read(~/.gnupg/**),Read(~/.config/gh/**),"
                             "Read(~/.netrc),Read(~/.docker/config.json),Read(~/.kube/**),Read(/" + d +
                             "/account.secret),Read(/" + d + "/account.tmp),Read(/" + d + "/core.tmp),Read(/" + d +
                             "/settings.tmp),Read(/" + d + "/logs/**),Read(/" + d + "/uploads/" +
                             text_of(other, "id") + "/**)";
  EXPECT_EQ(after(argv, "--disallowedTools"), denied);
  EXPECT_EQ(denied.rfind("Read(//", 0), 0u);
  EXPECT_EQ(from_end(argv, 1), "--session-id");
  const std::string conversation = from_end(argv, 0);
  EXPECT_TRUE(std::regex_match(conversation,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << conversation;
  EXPECT_FALSE(has_arg(argv, "--resume"));

  const json::object& env = start.at("env").as_object();
  EXPECT_FALSE(env.contains("NODE_OPTIONS")) << json::serialize(env);
  EXPECT_EQ(text_of(env, "PATH"), configured_path);
  const std::string hook_url = "http://127.0.0.1:" + std::to_string(core->port()) + "/hooks/" + hook_token(id);
  EXPECT_EQ(text_of(env, "KELVO_HOOK_URL"), hook_url);
  EXPECT_EQ(text_of(start, "cwd"), text_of(session(id), "worktree_path"));

  const fs::path mcp = core->data_dir() / "logs" / id / "mcp.json";
  EXPECT_EQ(after(argv, "--mcp-config"), mcp.string());
  EXPECT_EQ(read_file(mcp), R"({"mcpServers":{"kelvo":{"args":["mcp"],"command":")" +
                                fs::canonical(KELVO_CORE_BIN).string() + R"(","env":{"KELVO_HOOK_URL":")" + hook_url +
                                R"("},"type":"stdio"}}})");
  EXPECT_EQ(fs::status(mcp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::int64_t pid = start.at("pid").as_int64();
  auto lines = inputs_of(pid);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            R"({"message":{"content":[{"text":"Add a health check endpoint","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"type":"user"})");

  auto items = wait_turns(id, 1);
  ASSERT_EQ(items.size(), 3u) << json::serialize(items);
  EXPECT_EQ(seq_of(items[0]), 1);
  auto texts = shapes(chat_text(id));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"kind":"user","text":"Add a health check endpoint"})");
  EXPECT_EQ(texts[1], R"({"kind":"text","text":"ok: Add a health check endpoint","streaming":false})");
  EXPECT_EQ(kind_of(items[2]), "turn_end");
  EXPECT_EQ(text_of(session(id), "status"), "idle");

  // A streamed reply: one text item beside its thinking and tool call.
  ASSERT_EQ(input(id, "stream").status, 204);
  items = wait_turns(id, 2);
  texts = shapes(chat_text(id));
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end()), (std::vector<std::string>{
                          R"({"kind":"user","text":"stream"})",
                          R"({"kind":"text","text":"Looking at the code.","streaming":false})",
                          R"({"kind":"thinking","text":"The user wants a look at a."})",
                          R"({"kind":"tool","id":"t1","name":"Read","input":{"b":{"a":2,"z":1},"path":"a"},)"
                          R"("result":"file body\n[image]","is_error":false,"done":true})",
                          R"({"kind":"turn_end","is_error":false,"duration_ms":1234,"cost_usd":0.5,"message":null})",
                      }));
  auto finished = events.until("session_attention", [&](const json::object& e) {
    return text_of(e.at("data"), "session_id") == id && text_of(e.at("data"), "body") == kFinished;
  });
  EXPECT_FALSE(finished.empty());
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "idle"; }, "idle");

  // A 30,000-byte tool result keeps its last 24,000 bytes.
  ASSERT_EQ(input(id, "big-result").status, 204);
  items = wait_turns(id, 3);
  auto tool = std::find_if(items.begin() + 8, items.end(), [](const json::value& i) { return kind_of(i) == "tool"; });
  ASSERT_NE(tool, items.end());
  EXPECT_EQ(text_of(*tool, "result"), "\u2026" + std::string(24000, 'b'));

  // Still the one process, and every item has a number of its own.
  EXPECT_EQ(records("start").size(), 1u);
  expect_distinct_seqs(chat(id));
}

TEST_F(ChatTest, PermissionsControlRequestsInterruptAndArchive) {
  const std::string project_id = text_of(add_project("repo"), "id");
  EventStream events(*core);
  const std::string id = start_chat(project_id, "ask-bash");

  auto wants_bash = [&](const json::object& e) {
    return text_of(e.at("data"), "session_id") == id && text_of(e.at("data"), "body") == "The agent wants to use Bash.";
  };
  EXPECT_FALSE(events.until("session_attention", wants_bash).empty());
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "waiting_for_input"; },
               "waiting_for_input");
  auto items = wait_chat(id, [](const json::array& i) { return i.size() >= 2; }, "the permission item");
  EXPECT_EQ(shapes(chat_text(id))[1],
            R"({"kind":"permission","request_id":"perm-bash","tool":"Bash","input":{"command":"make test"},)"
            R"("description":"fake Bash","decision":null})");
  const std::int64_t pid = wait_records("start", 1)[0].at("pid").as_int64();

  // An empty message changes nothing.
  auto empty = input(id, " \n\t ");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.title(), "the message is empty");
  EXPECT_EQ(chat(id).size(), 2u);

  // A tool input 40 objects deep is kept whole.
  ASSERT_EQ(input(id, "ask-deep").status, 204);
  EXPECT_FALSE(events.until("session_attention", wants_bash).empty());
  items = wait_chat(id, [](const json::array& i) { return i.size() >= 4; }, "the second permission item");
  EXPECT_EQ(text_of(items[3], "request_id"), "perm-deep");
  EXPECT_TRUE(items[3].at("decision").is_null());
  int depth = 0;
  for (const json::value* v = &items[3].at("input"); v->is_object() && !v->as_object().empty();
       v = &v->as_object().begin()->value()) {
    ++depth;
  }
  EXPECT_EQ(depth, 40);
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "waiting_for_input"; },
               "waiting_for_input again");

  // A control request the core does not support is answered at once.
  ASSERT_EQ(input(id, "unsupported").status, 204);
  EXPECT_TRUE(wait_input(pid, [](const std::string& line) {
    return line == R"({"response":{"error":"not supported by Kelvo","request_id":"x9","subtype":"error"},)"
                   R"("type":"control_response"})";
  })) << read_file(tmp / "agents.log");
  wait_turns(id, 1);

  // An interrupt during a hanging turn reaches the agent and ends the turn.
  ASSERT_EQ(input(id, "hang").status, 204);
  wait_records("child", 1);
  auto interrupted = api->post_empty("/api/v1/sessions/" + id + "/interrupt");
  EXPECT_EQ(interrupted.status, 204) << interrupted.body;
  EXPECT_TRUE(wait_input(pid, [](const std::string& line) {
    auto v = parse(line);
    return text_of(v, "type") == "control_request" && text_of(v.at("request"), "subtype") == "interrupt";
  })) << read_file(tmp / "agents.log");
  wait_turns(id, 2);

  // Archiving while the agent hangs leaves nothing of its process group.
  ASSERT_EQ(input(id, "hang").status, 204);
  const std::int64_t sleeper = wait_records("child", 2)[1].at("pid").as_int64();
  ASSERT_GT(live_in_group(static_cast<pid_t>(pid)), 1);
  auto archived = api->post_empty("/api/v1/sessions/" + id + "/archive");
  ASSERT_EQ(archived.status, 204) << archived.body;
  EXPECT_TRUE(eventually([&] { return live_in_group(static_cast<pid_t>(pid)) == 0; }))
      << "agent " << pid << ", sleep " << sleeper;

  const std::size_t stored = chat(id).size();
  auto late = input(id, "too late");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.title(), "the session is archived");
  EXPECT_EQ(chat(id).size(), stored);
  EXPECT_EQ(records("start").size(), 1u);
  expect_distinct_seqs(chat(id));
}

TEST_F(ChatTest, PermissionAnswersAndModelChanges) {
  const std::string project_id = text_of(add_project("repo"), "id");
  const std::string id = start_chat(project_id, "ask-bash");
  auto waiting = [](const json::object& s) { return text_of(s, "status") == "waiting_for_input"; };
  wait_session(id, waiting, "waiting_for_input");
  wait_chat(id, [](const json::array& i) { return i.size() >= 2; }, "the permission item");
  const std::int64_t pid = wait_records("start", 1)[0].at("pid").as_int64();
  const std::string session = "/api/v1/sessions/" + id;
  auto answer = [&](const char* decision) {
    return api->post(session + "/permission",
                     json::serialize(json::object{{"request_id", "perm-bash"}, {"decision", decision}}));
  };

  // A misspelt decision leaves the request answerable.
  auto misspelt = answer("Allow");
  EXPECT_EQ(misspelt.status, 400);
  EXPECT_EQ(misspelt.title(), "unknown decision Allow");
  auto always = answer("always");
  EXPECT_EQ(always.status, 204) << always.body;
  EXPECT_TRUE(always.body.empty());
  EXPECT_TRUE(wait_input(pid, [](const std::string& line) {
    return line == R"({"response":{"request_id":"perm-bash","response":{"behavior":"allow",)"
                   R"("updatedInput":{"command":"make test"},"updatedPermissions":[{"behavior":"allow",)"
                   R"("type":"addRules"}]},"subtype":"success"},"type":"control_response"})";
  })) << read_file(tmp / "agents.log");
  const json::array items = wait_turns(id, 1);
  EXPECT_EQ(text_of(items[1], "decision"), "always");
  auto again = answer("allow");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.title(), "permission request not found");

  // Refused changes, then a model change while the agent asks: its process
  // group is stopped and the session waits for nothing any more.
  struct Refusal {
    const char* path;
    const char* body;
    const char* title;
  } refusals[] = {
      {"/permission-mode", R"({"mode":"Plan"})", "unknown permission mode Plan"},
      {"/model", R"({"model":"gpt-5"})", "gpt-5 isn't a model claude-code knows"},
  };
  for (const Refusal& r : refusals) {
    auto refused = api->put(session + r.path, r.body);
    EXPECT_EQ(refused.status, 400) << r.body;
    EXPECT_EQ(refused.title(), r.title);
  }
  ASSERT_EQ(input(id, "ask-bash").status, 204);
  wait_session(id, waiting, "waiting_for_input again");
  auto changed = api->put(session + "/model", R"({"model":" opus ","effort":"high"})");
  EXPECT_EQ(changed.status, 204) << changed.body;
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
  EXPECT_TRUE(eventually([&] { return live_in_group(static_cast<pid_t>(pid)) == 0; })) << "agent " << pid;
  auto gone = answer("allow");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.title(), "the agent is not running; send a message to restart it");

  // The next message starts the agent with the new model and effort.
  ASSERT_EQ(input(id, "hello").status, 204);
  const json::array argv = wait_records("start", 2)[1].at("argv").as_array();
  const auto effort = std::find(argv.begin(), argv.end(), json::value("--effort"));
  ASSERT_LE(effort + 4, argv.end()) << json::serialize(argv);
  EXPECT_EQ(json::array(effort, effort + 4), (json::array{"--effort", "high", "--model", "opus"}));
}

TEST_F(ChatTest, AnExitIsToldAndTheNextMessageResumesAlsoAfterARestart) {
  const std::string project_id = text_of(add_project("repo"), "id");
  const std::string id = start_chat(project_id, kPrompt);
  wait_turns(id, 1);
  const std::string conversation = from_end(wait_records("start", 1)[0].at("argv").as_array(), 0);

  // The agent dies: the transcript and the session say why.
  ASSERT_EQ(input(id, "crash").status, 204);
  const std::string told = "The agent exited (code 1): fatal: boom";
  auto items = wait_chat(id, [](const json::array& i) { return !i.empty() && kind_of(i.back()) == "notice"; },
                         "the exit notice");
  EXPECT_EQ(shapes(chat_text(id)).back(), R"({"kind":"notice","text":")" + told + R"(","level":"error"})");
  auto idle = wait_session(id, [](const json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
  EXPECT_EQ(text_of(idle, "last_error"), told);

  // The next message starts a process that resumes the conversation.
  std::int64_t last = seq_of(items.back());
  ASSERT_EQ(input(id, "after the crash").status, 204);
  auto starts = wait_records("start", 2);
  ASSERT_EQ(starts.size(), 2u);
  const json::array& resumed = starts[1].at("argv").as_array();
  EXPECT_EQ(from_end(resumed, 1), "--resume");
  EXPECT_EQ(from_end(resumed, 0), conversation);
  EXPECT_FALSE(has_arg(resumed, "--session-id"));
  items = wait_turns(id, 2);
  auto user = std::find_if(items.begin(), items.end(), [](const json::value& i) {
    return kind_of(i) == "user" && text_of(i, "text") == "after the crash";
  });
  ASSERT_NE(user, items.end());
  EXPECT_EQ(seq_of(*user), last + 1);

  // After a restart, ten messages at once: one process, which resumes, and
  // ten items with numbers of their own after every earlier one.
  core->stop();
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  last = 0;
  for (const auto& i : chat(id)) last = std::max(last, seq_of(i));
  std::vector<std::thread> senders;
  std::vector<int> answers(10, 0);
  for (int i = 0; i < 10; ++i) {
    senders.emplace_back([&, i] { answers[i] = input(id, "parallel " + std::to_string(i)).status; });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(answers, std::vector<int>(10, 204));
  items = wait_turns(id, 12);
  starts = records("start");
  ASSERT_EQ(starts.size(), 3u) << read_file(tmp / "agents.log");
  const json::array& again = starts[2].at("argv").as_array();
  EXPECT_EQ(from_end(again, 1), "--resume");
  EXPECT_EQ(from_end(again, 0), conversation);
  std::set<std::int64_t> parallel;
  for (const auto& i : items) {
    if (kind_of(i) == "user" && text_of(i, "text").rfind("parallel ", 0) == 0) {
      EXPECT_GT(seq_of(i), last);
      parallel.insert(seq_of(i));
    }
  }
  EXPECT_EQ(parallel.size(), 10u);
  expect_distinct_seqs(items);
}

// Claude Code without a login answers every message with a failed turn
// (what the real program prints, replayed): the user sees the failure, not
// a turn ready for review. The turn the user interrupts also ends in an
// error result, and that one is neither a failure nor finished work.
TEST_F(ChatTest, AFailedTurnIsTheSessionsErrorAndAnInterruptedOneIsNot) {
  const std::string not_logged_in = "Not logged in \u00b7 Please run /login";
  rules(R"({"chat": [{"match": "", "replay": "claude-chat-not-logged-in"}]})");
  const std::string project_id = text_of(add_project("repo"), "id");
  EventStream events(*core);
  const std::string id = start_chat(project_id, kPrompt);

  auto seen = attention_until(events, id, "error");
  ASSERT_EQ(seen.size(), 1u) << json::serialize(json::value_from(seen));
  EXPECT_EQ(text_of(seen[0], "body"), not_logged_in);
  auto failed = session(id);
  EXPECT_EQ(text_of(failed, "status"), "idle");
  EXPECT_EQ(text_of(failed, "last_error"), not_logged_in);
  const json::array turn = chat(id);
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(kind_of(turn.back()), "turn_end");
  EXPECT_TRUE(turn.back().at("is_error").as_bool());
  EXPECT_EQ(text_of(turn.back(), "message"), not_logged_in);

  rules("{}");
  ASSERT_EQ(input(id, "hang").status, 204);
  wait_records("child", 1);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  auto items = wait_turns(id, 2);
  EXPECT_TRUE(items.back().at("is_error").as_bool()) << json::serialize(items.back());
  auto stopped = wait_session(id, [](const json::object& s) { return s.at("last_error").is_null(); },
                              "no last error");
  EXPECT_EQ(text_of(stopped, "status"), "idle");

  // The first attention after the stop is the next turn's.
  ASSERT_EQ(input(id, "hello").status, 204);
  std::vector<std::string> said;
  for (auto& e : events.until("session_attention", [&](const json::object& e) {
         return text_of(e.at("data"), "session_id") == id && text_of(e.at("data"), "kind") == "finished";
       })) {
    const json::value* data = e.if_contains("data");
    if (!data || !data->is_object() || text_of(*data, "session_id") != id) continue;
    if (text_of(e, "type") == "session_attention") said.push_back(text_of(*data, "kind") + " " + text_of(*data, "body"));
    if (text_of(e, "type") == "chat_item" && kind_of(data->at("item")) == "user") {
      said.push_back("user: " + text_of(data->at("item"), "text"));
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{"user: hang", "user: hello", std::string("finished ") + kFinished}));
}

// A message sent during a turn, as Claude Code takes it (captured): while
// the first turn's answer streams, it waits and runs as a turn of its own
// after the first one's end (a `result` each); while a command runs, it is
// folded into the running turn (one `result`). Either way the session works
// until the last of them ends, and that end alone is told, once.
TEST_F(ChatTest, AMessageSentDuringATurnKeepsTheSessionWorkingUntilItsTurnEnds) {
  struct Case {
    std::string capture;
    std::size_t turns;  // the results the agent writes for the two messages
  };
  const std::string project_id = text_of(add_project("repo"), "id");
  for (const Case& c : {Case{"claude-chat-queued", 2}, Case{"claude-chat-queued-tool", 1},
                        Case{"claude-chat-queued-2.1.346", 2}, Case{"claude-chat-queued-tool-2.1.346", 1}}) {
    SCOPED_TRACE(c.capture);
    const fs::path go = tmp / ("go-" + c.capture);
    rules(R"({"chat": [{"match": "first", "wait": ")" + go.string() + R"(", "replay": ")" + c.capture + R"("}]})");
    EventStream events(*core);
    const std::string id = start_chat(project_id, "first");
    // The first turn is under way (the fake holds it) when the second
    // message is written.
    wait_session(id, [](const json::object& s) { return text_of(s, "status") == "running"; }, "running");
    ASSERT_EQ(input(id, "second").status, 204);
    std::ofstream(go).close();

    worked_until_its_last_turn_ended(events, id, c.turns);
    // No other attention follows: the next one is the next message's.
    ASSERT_EQ(input(id, "third").status, 204);
    std::vector<std::string> after;
    for (const auto& e : events.until("session_attention", [&](const json::object& e) {
           return text_of(e.at("data"), "session_id") == id;
         })) {
      if (text_of(e, "type") == "chat_item" && text_of(e.at("data"), "session_id") == id) {
        after.push_back(kind_of(e.at("data").at("item")));
      }
    }
    EXPECT_EQ(after, (std::vector<std::string>{"user", "text", "turn_end"}));
  }
}

// A chat agent with no turn for the idle time (one second here) is let go:
// its process ends (at the end of its input, as Claude Code ends), the
// session reads `idle` and nothing is told. The next message starts a
// process that resumes the same conversation and answers.
class ChatIdleTest : public ChatTest {
 protected:
  CoreOptions core_options() override {
    CoreOptions options = ChatTest::core_options();
    options.env.emplace_back("KELVO_CHAT_IDLE_SECS", "1");
    return options;
  }
};

TEST_F(ChatIdleTest, AnIdleAgentIsLetGoAndTheNextMessageResumesItsConversation) {
  const std::string project_id = text_of(add_project("repo"), "id");
  EventStream events(*core);
  const std::string id = start_chat(project_id, kPrompt);
  wait_turns(id, 1);
  const json::object first = wait_records("start", 1)[0];
  const std::int64_t pid = first.at("pid").as_int64();
  const std::string conversation = from_end(first.at("argv").as_array(), 0);

  const auto exits = wait_records("exit", 1);
  EXPECT_EQ(exits[0].at("pid").as_int64(), pid);
  EXPECT_EQ(exits[0].at("code").as_int64(), 0);
  EXPECT_TRUE(eventually([&] { return live_in_group(static_cast<pid_t>(pid)) == 0; }));
  // Told nothing: the transcript is the turn's, the session idle, and the
  // only attention is the turn's.
  EXPECT_EQ(chat(id).size(), 3u) << chat_text(id);
  const json::object idle = session(id);
  EXPECT_EQ(text_of(idle, "status"), "idle");
  EXPECT_TRUE(idle.at("last_error").is_null());

  ASSERT_EQ(input(id, "after the idle time").status, 204);
  auto items = wait_turns(id, 2);
  auto starts = wait_records("start", 2);
  ASSERT_EQ(starts.size(), 2u);
  const json::array& again = starts[1].at("argv").as_array();
  EXPECT_EQ(from_end(again, 1), "--resume");
  EXPECT_EQ(from_end(again, 0), conversation);
  auto texts = shapes(chat_text(id));
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end() - 1),
            (std::vector<std::string>{R"({"kind":"user","text":"after the idle time"})",
                                      R"({"kind":"text","text":"ok: after the idle time","streaming":false})"}));
  std::vector<std::string> told;
  int attentions = 0;
  for (const auto& e : events.until("session_attention", [&](const json::object& e) {
         return text_of(e.at("data"), "session_id") == id && ++attentions == 2;
       })) {
    if (text_of(e, "type") == "session_attention" && text_of(e.at("data"), "session_id") == id) {
      told.push_back(text_of(e.at("data"), "kind"));
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"finished", "finished"}));
  expect_distinct_seqs(items);
}

// Two messages sent together while a slow turn streams, as Claude Code
// takes them (captured with its timing, in two versions): it takes both at
// that turn's end, echoed together, and answers them in one more turn. That
// turn's end is the session's: `idle` and `finished` once, after both turn
// ends, and the idle agent is let go after the idle time (one second here).
TEST_F(ChatIdleTest, MessagesTakenTogetherBehindASlowTurnEndTheSessionsTurnWithTheirOwn) {
  const std::string project_id = text_of(add_project("repo"), "id");
  std::size_t agents = 0;
  for (const std::string capture : {"claude-chat-queued-two", "claude-chat-queued-two-2.1.326"}) {
    SCOPED_TRACE(capture);
    rules(R"({"chat": [{"match": "first", "replay": ")" + capture + R"("}]})");
    EventStream events(*core);
    const std::string id = start_chat(project_id, "first [slow:8]");
    // The first turn's answer streams when the two are sent.
    const auto streaming = events.until("chat_item", [&](const json::object& e) {
      const json::value& data = e.at("data");
      return text_of(data, "session_id") == id && kind_of(data.at("item")) == "text";
    });
    ASSERT_FALSE(streaming.empty()) << "the first turn's answer never streamed";
    ASSERT_EQ(input(id, "second").status, 204);
    ASSERT_EQ(input(id, "third").status, 204);

    worked_until_its_last_turn_ended(events, id, 2);
    const std::int64_t pid = wait_records("start", ++agents).back().at("pid").as_int64();
    EXPECT_EQ(inputs_of(pid).size(), 3u) << "the agent read the three messages";
    const auto exits = wait_records("exit", agents);
    EXPECT_EQ(exits.back().at("pid").as_int64(), pid);
    EXPECT_EQ(exits.back().at("code").as_int64(), 0);
    EXPECT_EQ(text_of(session(id), "status"), "idle");
  }
}

class ChatWithoutClaudeTest : public CoreTest {
 protected:
  CoreOptions core_options() override { return {{{"PATH", "/usr/bin:/bin"}}, {"KELVO_CLAUDE_BIN"}}; }
};

TEST_F(ChatWithoutClaudeTest, AMessageSaysClaudeIsMissing) {
  const std::string project_id = text_of(add_project("repo"), "id");
  auto created = api->post("/api/v1/sessions", json::serialize(json::object{
                                                   {"project_id", project_id}, {"prompt", kPrompt}, {"agent", "claude-code"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  wait_session(id, [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "set up");
  auto refused = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"hello"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.title(), "Claude Code (`claude`) is not installed or not on PATH");
}

}  // namespace
}  // namespace kelvo::e2e
