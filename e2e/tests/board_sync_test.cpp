// External board sync through the built program: the merged tool-server
// list, discovery, board links, sync runs with Codex and Claude Code, the
// automatic loop with its daily limit, and a card move pushed back. The
// fake agents play both programs, steered by files in `board/`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "testing/support/pids.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests script the fake agents' answers, call the API and then compare the response, the
// database and the log of agent runs. Scripts are files in tmp/board, which the core's environment
// makes known to the fakes, and runs leave records in agents.log, so a count of records shows
// whether a program was started at all. A sync goes on after its request is answered; sync()
// therefore waits for a new record and then for a changed outcome on the link. The derived
// fixtures vary only the environment the core gets.
const std::string kTickets =
    R"([{"id":"ENG-1","title":"Fix login","state":"open"},{"id":7,"title":"Old","state":"done"}])";

class BoardSyncTest : public CoreTest {
 protected:
  // The folders are made here because the environment handed to the core names them. TMPDIR leads
  // into the test's own folder, which lets a test look for working folders left behind by a sync.
  CoreOptions core_options() override {
    fs::create_directories(tmp / "board");
    fs::create_directories(tmp / "codex");
    fs::create_directories(tmp / "t");
    CoreOptions options{{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()},
                         {"FAKE_AGENT_BOARD", (tmp / "board").string()},
                         {"CODEX_HOME", (tmp / "codex").string()},
                         {"TMPDIR", (tmp / "t").string()}}};
    for (auto& e : extra_env()) options.env.push_back(std::move(e));
    return options;
  }
  // Derived fixtures add their variables here; they go in after the common ones.
  virtual EnvList extra_env() { return {}; }

  void SetUp() override {
    CoreTest::SetUp();
    pid = text_of(add_project(), "id");
    // The root is read as the core stored it, since tests compare it with the folder the agents
    // report running in.
    root = read_db("SELECT root_path FROM project WHERE id = '" + pid + "'");
  }

  void board_file(const std::string& name, const std::string& text) { write_file(tmp / "board" / name, text); }
  // One step answers one run, in order. When the steps run out the last one is used again, which
  // the tests with a single step and two syncs rely on.
  void replies(const json::array& steps) { board_file("replies", json::serialize(steps)); }

  std::vector<json::object> board_runs() { return agent_log_records(tmp / "agents.log", "board"); }

  Reply link(const std::string& body) { return api->put("/api/v1/projects/" + pid + "/board-link", body); }

  // Gives JSON null when the project has no link, so callers that want an object must have linked
  // a board first.
  json::value board_link() {
    auto r = api->get("/api/v1/projects/" + pid + "/board");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object().at("link");
  }

  // Asks for a sync and waits for its outcome on the link.
  json::object sync() {
    // Counted before the request, or a run that starts at once would be taken for an old one.
    const std::size_t runs = board_runs().size();
    auto r = api->post_empty("/api/v1/projects/" + pid + "/board/sync");
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "");
    json::object out;
    EXPECT_TRUE(eventually([&] {
      if (board_runs().size() <= runs) return false;
      // The run is logged when the fake starts; the link changes after it.
      const std::string stamp = read_db("SELECT COALESCE(synced_at, '') || '/' || COALESCE(last_error, '') FROM "
                                        "board_link WHERE project_id = '" + pid + "'");
      // The stamp joins the sync time and the last error, so both a success and a failure change
      // it. After a good sync at T it reads "T/"; a failure then puts its text behind the slash.
      if (stamp == last_stamp) return false;
      last_stamp = stamp;
      out = board_link().as_object();
      return true;
    })) << "the sync never ended";
    return out;
  }

  std::string pid;
  std::string root;
  // What the query in sync() gives for a link that has never synced: two empty strings around the
  // slash.
  std::string last_stamp = "/";
};

TEST_F(BoardSyncTest, ListsTheToolServersOfBothPrograms) {
  board_file("claude-mcp-list",
             "Checking MCP server health...\n\nlinear: npx linear-mcp - \u2713 Connected\n"
             "alpha: npx alpha - \u2717 Failed to connect\n");
  // Claude Code's list has to count even though the program ends with a failure code.
  board_file("claude-mcp-list.exit", "1");
  // The JSON array must be found inside other text.
  board_file("codex-mcp-list", R"(prose [{"name":"Zeta","enabled":true},{"name":"alpha","enabled":true}] end)");
  auto r = api->get("/api/v1/integrations/mcp");
  ASSERT_EQ(r.status, 200) << r.body;
  // alpha failed in Claude Code but is enabled in Codex, so the merged list holds it once, as
  // Codex's connected server. linear comes first as the board-like one, and the others sort
  // without regard to case: by bytes alone, "Zeta" would stand before "alpha".
  EXPECT_EQ(r.body,
            R"([{"name":"linear","status":"Connected","connected":true,"board_like":true,"runner":"claude"},)"
            R"({"name":"alpha","status":"Connected","connected":true,"board_like":false,"runner":"codex"},)"
            R"({"name":"Zeta","status":"Connected","connected":true,"board_like":false,"runner":"codex"}])");
  // Claude Code lists in the project's folder when one is named.
  ASSERT_EQ(api->get("/api/v1/integrations/mcp?project_id=" + pid).status, 200);
  auto lists = agent_log_records(tmp / "agents.log", "mcp_list");
  // Two requests, each asking both programs, make four records.
  ASSERT_EQ(lists.size(), 4u);
  // The two programs of one request may be logged in either order, so the Claude record is picked
  // out of the last two.
  EXPECT_EQ(text_of(lists[2], "program") == "claude" ? text_of(lists[2], "cwd") : text_of(lists[3], "cwd"), root);

  auto unknown = api->get("/api/v1/integrations/mcp?project_id=nope");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  // Still four: an unknown project is refused before a program is started.
  EXPECT_EQ(agent_log_records(tmp / "agents.log", "mcp_list").size(), 4u);
}

// What the real programs printed: Claude Code checks the servers only in
// a folder it trusts (the home folder is one); elsewhere each one reads
// "Not checked".
TEST_F(BoardSyncTest, ListsClaudesServersWhereClaudeChecksThem) {
  const fs::path captured = fs::path(KELVO_TEST_FIXTURES) / "agent-output";
  board_file("claude-mcp-list", read_file(captured / "claude-mcp-list-checked.txt"));
  board_file("claude-mcp-list.untrusted", read_file(captured / "claude-mcp-list-untrusted.txt"));
  board_file("codex-mcp-list", read_file(captured / "codex-mcp-list.json"));

  auto r = api->get("/api/v1/integrations/mcp");
  ASSERT_EQ(r.status, 200) << r.body;
  // Codex lists notes as connected too, as the second request shows, so Claude Code's entry wins
  // when both work. The dash stands outside the raw strings because escapes aren't read inside
  // them.
  EXPECT_EQ(r.body,
            R"([{"name":"linear","status":"Connected","connected":true,"board_like":true,"runner":"codex"},)"
            R"({"name":"notes","status":"Connected","connected":true,"board_like":false,"runner":"claude"},)"
            R"({"name":"broken","status":"Failed to connect )" "\u2014" R"( ENOENT: no such file or directory, )"
            R"(posix_spawn '/nonexistent/server'","connected":false,"board_like":false,"runner":"claude"}])");

  // In a project Claude Code was never trusted in, its own words stay, and
  // Codex's connected server of the same name goes first.
  auto in_project = api->get("/api/v1/integrations/mcp?project_id=" + pid);
  ASSERT_EQ(in_project.status, 200) << in_project.body;
  // The third piece uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(in_project.body,
            R"([{"name":"linear","status":"Connected","connected":true,"board_like":true,"runner":"codex"},)"
            R"({"name":"notes","status":"Connected","connected":true,"board_like":false,"runner":"codex"},)"
            R"x({"name":"broken","status":"Not checked (folder not trusted; run `claude` here)","connected":false,)x"
            R"("board_like":false,"runner":"claude"}])");
}

TEST_F(BoardSyncTest, DiscoversBoardsWithClaudeCode) {
  // The first answer mixes good and bad entries: "  Eng " is trimmed and, having no query, uses
  // its name as one; the state 3 isn't text and is dropped; the entry without a name is skipped;
  // Ops has no states and gets an empty list. The second answer holds no array at all.
  replies({{{"reply", R"(Here: [{"name":"  Eng ","states":["Todo",3,"Done"]},{"nope":1},)"
                      R"({"name":"Ops","query":"team OPS"}] ok)"}},
           {{"reply", "I found nothing to list."}}});
  const std::string body = R"({"server":"linear","project_id":")" + pid + R"(","runner":"claude"})";
  auto r = api->post("/api/v1/integrations/discover", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"([{"name":"Eng","query":"Eng","states":["Todo","Done"]},{"name":"Ops","query":"team OPS","states":[]}])");
  auto runs = board_runs();
  ASSERT_EQ(runs.size(), 1u);
  auto argv = argv_of(runs[0]);
  ASSERT_EQ(argv.size(), 13u);
  // The allowed tools are named after the server, so linear gives mcp__linear. These twelve
  // arguments are compared exactly; the thirteenth is the prompt, of which only the start is
  // checked.
  const std::vector<std::string> head = {"-p", "--model", "sonnet", "--tools", "", "--allowedTools", "mcp__linear",
                                         "--permission-mode", "default", "--setting-sources", "user",
                                         "--no-session-persistence"};
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), head);
  EXPECT_TRUE(argv.back().starts_with("Use the `linear` MCP tools to list the places work is tracked there"));
  EXPECT_EQ(text_of(runs[0], "cwd"), root);

  auto prose = api->post("/api/v1/integrations/discover", body);
  EXPECT_EQ(prose.status, 400);
  EXPECT_EQ(prose.title(), "linear didn't return a list of boards");
  auto unknown = api->post("/api/v1/integrations/discover", R"({"server":"linear","project_id":"nope"})");
  EXPECT_EQ(unknown.status, 404);
  // One run for each of the first two requests and none for the unknown project.
  EXPECT_EQ(board_runs().size(), 2u);
}

TEST_F(BoardSyncTest, StoresAndRemovesTheLink) {
  EXPECT_EQ(board_link(), json::value(nullptr));
  auto none = api->post_empty("/api/v1/projects/" + pid + "/board/sync");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.title(), "connect a board first");

  auto r = link(R"({"server":"  linear  "})");
  ASSERT_EQ(r.status, 204) << r.body;
  // Only the server was sent, with spaces that are trimmed; the rest are the defaults a new link
  // starts with.
  EXPECT_EQ(json::serialize(board_link()),
            R"({"server":"linear","query":"","ready_rule":"","auto_sync":false,"mapping":{"states":{},"push":{}},)"
            R"("synced_at":null,"last_error":null,"last_summary":null,"next_sync_at":null,"runs_today":0,)"
            R"("daily_limit":60,"runner":null})");
  EXPECT_EQ(read_db("SELECT mapping_json FROM board_link"), R"({"states":{},"push":{}})");

  const std::string bad = R"({"server":"linear","mapping":{"states":{"Todo":"backlog","Doing":"started"}}})";
  // "backlog" is a known column and "started" isn't. The unknown project gets the same 400 as the
  // real one, so the mapping is checked before the project is looked up; only a valid body, as
  // below, reaches the 404.
  for (const std::string& project : {pid, std::string("nope")}) {
    auto refused = api->put("/api/v1/projects/" + project + "/board-link", bad);
    EXPECT_EQ(refused.status, 400) << project;
    EXPECT_EQ(refused.title(), "unknown column \"started\"") << project;
  }
  EXPECT_EQ(api->put("/api/v1/projects/nope/board-link", R"({"server":"linear"})").status, 404);

  ASSERT_EQ(link(R"({"server":""})").status, 204);
  EXPECT_EQ(board_link(), json::value(nullptr));
  // Unlinking deletes the row rather than blanking its fields.
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM board_link"), "0");
}

TEST_F(BoardSyncTest, SyncsWithCodexInAPrivateFolder) {
  board_file("codex-mcp-list", R"([{"name":"linear","enabled":true}])");
  // One step for each of the four syncs below: a new ticket, no change, the ticket closed, and an
  // answer that is no list.
  replies({{{"reply", kTickets}},
           {{"reply", kTickets}},
           {{"reply", R"([{"id":"ENG-1","title":"Fix login","state":"done"}])"}},
           {{"reply", "Sorry, the tracker is down."}}});
  ASSERT_EQ(link(R"({"server":"linear","runner":"codex"})").status, 204);

  auto first = sync();
  // kTickets has two entries, but only the open ENG-1 becomes a card; ticket 7 is done already and
  // was never on the board.
  EXPECT_EQ(text_of(first, "last_summary"), "1 new");
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM card"), "1");
  EXPECT_EQ(read_db("SELECT title || '|' || status || '|' || external_id || '|' || source FROM card"),
            "Fix login|backlog|ENG-1|linear");
  EXPECT_EQ(read_db("SELECT SUM(n) FROM usage_count WHERE key = 'board_sync'"), "1");

  auto runs = board_runs();
  ASSERT_EQ(runs.size(), 1u);
  auto argv = argv_of(runs[0]);
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(argv[0], "exec");
  EXPECT_EQ(argv[1], "--ignore-user-config");
  // The run ignores the user's Codex config, so the server has to be switched on by an override on
  // the command line.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "mcp_servers.linear.enabled=true"), argv.end());
  // Counted from the end, because the number of overrides before it may vary: the last five
  // arguments are --cd, the folder, --output-last-message, the file and the prompt. The size check
  // above keeps these indexes in range.
  const fs::path work = argv[argv.size() - 4];
  EXPECT_EQ(argv[argv.size() - 5], "--cd");
  EXPECT_EQ(work.filename(), "work");
  EXPECT_EQ(work.parent_path().parent_path(), tmp / "t");
  const std::string folder = work.parent_path().filename().string();
  // The prefix is 12 characters long and the part that tells one run's folder from another's is
  // 26.
  EXPECT_TRUE(folder.starts_with("kelvo-board-") && folder.size() == 12 + 26) << folder;
  EXPECT_EQ(argv[argv.size() - 3], "--output-last-message");
  EXPECT_EQ(argv[argv.size() - 2], (work.parent_path() / "last-message.txt").string());
  EXPECT_TRUE(argv.back().starts_with("Use the `linear` MCP tools to list the open work items"));
  EXPECT_EQ(text_of(runs[0], "cwd"), work.string());
  // The fake notes the mode while it runs, as the folder is gone by the time the test could look.
  // 700 keeps other users of the machine out.
  EXPECT_EQ(text_of(runs[0], "parent_mode"), "700");
  // Looked at as soon as sync() returns, so the folder has to be removed before the outcome shows
  // on the link.
  EXPECT_FALSE(fs::exists(work.parent_path()));
  for (const auto& entry : fs::directory_iterator(tmp / "t"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("kelvo-board-")) << entry.path();
  // Neither the command line nor the prompt may end up in the core's log.
  const std::string log = core->log();
  EXPECT_EQ(log.find("mcp_servers.linear"), std::string::npos);
  EXPECT_EQ(log.find("list the open work items"), std::string::npos);

  // The count covers the tickets in the reply, including the done one that has no card.
  EXPECT_EQ(text_of(sync(), "last_summary"), "Up to date (2 tickets checked)");
  EXPECT_EQ(text_of(sync(), "last_summary"), "1 closed");
  EXPECT_EQ(read_db("SELECT status FROM card"), "done");
  auto failed = sync();
  EXPECT_EQ(text_of(failed, "last_error"), "the board's reply wasn't a list of tickets");
  // A failed sync sets the error but leaves the summary of the last good one in place.
  EXPECT_EQ(text_of(failed, "last_summary"), "1 closed");
  // Four runs were started, but the one whose reply couldn't be read isn't counted.
  EXPECT_EQ(read_db("SELECT SUM(n) FROM usage_count WHERE key = 'board_sync'"), "3");
}

// A sync through Codex that the core is killed in the middle of (kill -9):
// Codex's program, the child of its launcher, dies with the core, as a
// session's does, rather than working on for nobody.
TEST_F(BoardSyncTest, CodexsProgramDiesWithAKilledCore) {
  board_file("codex-mcp-list", R"([{"name":"linear","enabled":true}])");
  // The long sleep keeps the fake busy well past the kill, so it can't end by itself and make the
  // test pass.
  replies({{{"sleep", 3600}, {"reply", kTickets}}});
  ASSERT_EQ(link(R"({"server":"linear","runner":"codex"})").status, 204);
  ASSERT_EQ(api->post_empty("/api/v1/projects/" + pid + "/board/sync").status, 202);
  std::vector<json::object> runs;
  // The records are kept from inside the condition, so the pid below comes from the same read that
  // ended the wait.
  ASSERT_TRUE(eventually([&] { return !(runs = board_runs()).empty(); })) << read_file(tmp / "agents.log");
  const auto program = static_cast<pid_t>(runs[0].at("pid").as_int64());
  ASSERT_TRUE(kelvo::testing::pid_running(program));

  const auto info = json::parse(read_file(core->data_dir() / "core.json"));
  // SIGKILL can't be caught, so the core gets no chance to end its children itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(info.at("pid").to_number<std::int64_t>()), SIGKILL), 0);
  core->stop();
  EXPECT_TRUE(eventually([&] { return !kelvo::testing::pid_running(program); })) << "Codex outlived the core";
  // After a failed check the fake would otherwise sleep on for the rest of its hour.
  if (kelvo::testing::pid_running(program)) ::kill(program, SIGKILL);
}

TEST_F(BoardSyncTest, FindsTheSameCardAtTheNextSync) {
  // 1 + 150 + 1 + 149 makes 301 characters with a line feed in the middle. Only the first 128 are
  // stored, X and 127 times a, so the next sync must shorten the id the same way before it looks
  // for the card; comparing the full id would find nothing and add a second card.
  const std::string id = "X" + std::string(150, 'a') + "\n" + std::string(149, 'b');
  // A description ending in a line feed is no change at the next sync.
  json::array tickets{json::object{{"id", id}, {"title", "Long"}, {"body", "Steps:\n1. log in\n"}}};
  replies({{{"reply", json::serialize(tickets)}}});
  ASSERT_EQ(link(R"({"server":"linear"})").status, 204);
  EXPECT_EQ(text_of(sync(), "last_summary"), "1 new");
  EXPECT_EQ(text_of(sync(), "last_summary"), "Up to date (1 tickets checked)");
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM card"), "1");
  EXPECT_EQ(read_db("SELECT external_id FROM card"), "X" + std::string(127, 'a'));
  EXPECT_EQ(read_db("SELECT body FROM card"), "Steps:\n1. log in\n");
}

TEST_F(BoardSyncTest, PushesAnApprovalAndReportsAFailure) {
  // The first run lists the tickets; the second, started by the approval, fails with this message.
  replies({{{"reply", kTickets}}, {{"fail", "the tracker said no"}}});
  ASSERT_EQ(link(R"({"server":"linear","runner":"claude"})").status, 204);
  EXPECT_EQ(text_of(sync(), "last_summary"), "1 new");
  const std::string card = read_db("SELECT id FROM card");
  ASSERT_EQ(api->patch("/api/v1/cards/" + card, R"({"status":"review"})").status, 200);
  // The move to review isn't pushed to the tracker, so the listing is still the only run.
  ASSERT_EQ(board_runs().size(), 1u);
  // The approval succeeds whatever the tracker says: the push runs afterwards, and its failure is
  // reported as a comment on the card.
  auto approved = api->post_empty("/api/v1/cards/" + card + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;

  const std::string expected = "Couldn't update linear: Claude couldn't reach the board: the tracker said no";
  EXPECT_TRUE(eventually([&] {
    auto r = api->get("/api/v1/cards/" + card + "/comments");
    // A failed request counts as "not yet" and is tried again until the wait runs out.
    if (r.status != 200) return false;
    for (const auto& c : r.array())
      if (text_of(c, "author") == "kelvo" && text_of(c, "text") == expected) return true;
    return false;
  })) << "no failure comment";
  auto runs = board_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(text_of(runs[1], "prompt")
                  .starts_with("Use the `linear` MCP tools to update the work item ENG-1: set its status to Done "
                               "(or the closest completed state)"))
      << text_of(runs[1], "prompt");
}

// One second between syncs and two a day, so the loop meets its limit while the test waits.
class BoardSyncLoopTest : public BoardSyncTest {
  EnvList extra_env() override { return {{"KELVO_BOARD_SYNC_SECS", "1"}, {"KELVO_BOARD_SYNC_DAILY", "2"}}; }
};

TEST_F(BoardSyncLoopTest, StopsAtTheDailyLimit) {
  replies({{{"reply", kTickets}}});
  ASSERT_EQ(link(R"({"server":"linear","auto_sync":true})").status, 204);
  // The log line appears when the loop declines a further sync, so by then the runs it did start
  // can be counted.
  ASSERT_TRUE(eventually([&] { return core->log().find("daily limit of automatic board syncs reached") !=
                                      std::string::npos; }))
      << core->log();
  EXPECT_EQ(board_runs().size(), 2u);
  auto now = board_link().as_object();
  EXPECT_EQ(now.at("runs_today").as_int64(), 2);
  const std::int64_t day = 86'400'000;
  // The next midnight in UTC: the division drops the part of today that has passed, and adding one
  // moves on a day. At 90,000,000 ms it gives 1, then 2, then 172,800,000.
  const std::int64_t midnight =
      (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
           .count() / day + 1) * day;
  EXPECT_EQ(now.at("next_sync_at").as_int64(), midnight);
}

class BoardSyncLongIntervalTest : public BoardSyncTest {
  // The largest signed 64-bit number, given as seconds: turning it into milliseconds or adding it
  // to the current time would overflow without a bound.
  EnvList extra_env() override { return {{"KELVO_BOARD_SYNC_SECS", "9223372036854775807"}}; }
};

TEST_F(BoardSyncLongIntervalTest, PlansTheNextSyncWithoutOverflow) {
  ASSERT_EQ(link(R"({"server":"linear","auto_sync":true})").status, 204);
  auto next = board_link().as_object().at("next_sync_at");
  ASSERT_TRUE(next.is_int64()) << next;
  // A sum that wrapped round would come out negative.
  EXPECT_GT(next.as_int64(), 0);
}

// Takes both ways to a program away: PATH is cut down to the system folders and the variables that
// name the two binaries are unset. The base options are extended, not replaced, so the rest of the
// environment stays as in the other tests.
class BoardSyncWithoutProgramsTest : public BoardSyncTest {
  EnvList extra_env() override { return {{"PATH", "/usr/bin:/bin"}}; }
  CoreOptions core_options() override {
    auto options = BoardSyncTest::core_options();
    options.unset = {"KELVO_CLAUDE_BIN", "KELVO_CODEX_BIN"};
    return options;
  }
};

TEST_F(BoardSyncWithoutProgramsTest, AsksForClaudeCodeOrCodex) {
  auto r = api->get("/api/v1/integrations/mcp");
  // With neither program there is a refusal that says what to install, not an empty list.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.title(), "Claude Code (`claude`) or Codex (`codex`) is needed to use your connected boards");
}

}  // namespace
}  // namespace kelvo::e2e
