// The board sync service on a registered repository with the fake agents:
// which program runs a link, time limits, Codex's refusals and error
// tails, one sync per project, and a loop that does not charge a run it
// never starts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/app/tests/fixture.h"
#include "core/boardsync/board_sync.h"
#include "core/log/capture.h"
#include "testing/support/pids.h"

namespace kelvo::sessions::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using types::McpRunner;

// Fixture that points the fake agents and the service at folders under tmp_ through environment
// variables. Those belong to the whole process, so whatever SetUp sets here must be taken back in
// TearDown or it would reach later tests.
class BoardSyncServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fs::create_directories(tmp_.path() / "board");
    fs::create_directories(tmp_.path() / "t");
    setenv("FAKE_AGENT_BOARD", (tmp_.path() / "board").c_str(), 1);
    setenv("CODEX_HOME", (tmp_.path() / "codex").c_str(), 1);
    setenv("TMPDIR", (tmp_.path() / "t").c_str(), 1);
    // Values inherited from the shell would otherwise decide how this test's sync service behaves.
    unsetenv("KELVO_BOARD_SYNC_SECS");
    unsetenv("KELVO_BOARD_SYNC_DAILY");
    // Codex's list holds only "linear", which is why a run for "ghost" is turned down further
    // below.
    write_file(tmp_.path() / "board" / "codex-mcp-list", R"([{"name":"linear","enabled":true}])");
    project = add(make_repo());
  }
  void TearDown() override {
    ServiceTest::TearDown();
    // KELVO_BOARD_SYNC_SECS is in the list because the loop test sets it itself, after SetUp has
    // cleared it.
    for (const char* name : {"FAKE_AGENT_BOARD", "CODEX_HOME", "TMPDIR", "KELVO_BOARD_SYNC_SECS"}) unsetenv(name);
  }

  boardsync::BoardSync& sync() { return *app_->boardsync; }
  // Scripts the fakes with a list of step objects, such as a sleep, a failure text or a reply. One
  // list can serve several runs.
  void replies(const json::array& steps) {
    write_file(tmp_.path() / "board" / "replies", json::serialize(steps));
  }
  // Sums both programs, so zero proves that neither was started for a board.
  std::size_t board_runs() {
    return fake_agent_log("claude", "board").size() + fake_agent_log("codex", "board").size();
  }
  // Works because TMPDIR points at the "t" folder, so the search sees only what this test's
  // process tree put there.
  bool work_folders_left() {
    for (const auto& e : fs::directory_iterator(tmp_.path() / "t"))
      if (e.path().filename().string().starts_with("kelvo-board-")) return true;
    return false;
  }

  types::Project project;
};

// The requested program is a preference, not a demand: when it is missing the other one is taken,
// and only having neither is an error.
TEST_F(BoardSyncServiceTest, ChoosesTheProgramOfALink) {
  const std::string missing = (tmp_.path() / "no" / "such").string();
  struct Case {
    bool claude, codex;
    std::optional<McpRunner> requested;
    std::optional<McpRunner> expected;  // nothing: refused
  };
  // Row three asks for Codex with only Claude present and gets Claude; the last row has neither
  // program and expects the refusal text.
  const Case cases[] = {
      {true, true, std::nullopt, McpRunner::claude},  {true, true, McpRunner::codex, McpRunner::codex},
      {true, false, McpRunner::codex, McpRunner::claude}, {false, true, std::nullopt, McpRunner::codex},
      {false, true, McpRunner::claude, McpRunner::codex}, {false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are written on every pass, so no row inherits the one before. The temporary
    // paths live until the end of the full statement, long enough for setenv to copy them.
    setenv("KELVO_CLAUDE_BIN", c.claude ? (fakes() / "claude").c_str() : missing.c_str(), 1);
    setenv("KELVO_CODEX_BIN", c.codex ? (fakes() / "codex").c_str() : missing.c_str(), 1);
    auto chosen = sync().link_runner(c.requested);
    if (c.expected) {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(*chosen, *c.expected);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(),
                "Claude Code (`claude`) or Codex (`codex`) is needed to use your connected boards");
    }
  }
}

TEST_F(BoardSyncServiceTest, AHangingProgramIsKilledAtTheLimit) {
  // Hangs for longer than any limit below: a program left to run ends by
  // itself and logs its exit.
  replies({{{"sleep", 30}}});
  for (McpRunner runner : {McpRunner::claude, McpRunner::codex}) {
    const std::string program = runner == McpRunner::claude ? "claude" : "codex";
    SCOPED_TRACE(program);
    try_limits_until_it_ran(1s, [&](std::chrono::milliseconds limit) {
      // Counted per attempt, since runs logged under an earlier limit stay in the log.
      const std::size_t runs = fake_agent_log(program, "board").size();
      const auto started = std::chrono::steady_clock::now();
      auto r = run(sync().run_board_agent(project.root_path, runner, "linear", "list", limit));
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message(), "the board sync took too long");
      }
      // The fake logs its run before it hangs.
      const auto logged = fake_agent_log(program, "board");
      // The limit ran out before the fake had logged anything, so this attempt says nothing about
      // killing; false reports that.
      if (logged.size() == runs) return false;
      EXPECT_EQ(logged.size(), runs + 1) << "ran once";
      EXPECT_GE(took, limit);
      const auto pid = static_cast<pid_t>(logged.back().at("pid").to_number<std::int64_t>());
      // A dead process alone is not enough proof, because it could have finished its sleep. The
      // exit log is checked as well: an entry with this pid would mean it ended normally.
      EXPECT_FALSE(kelvo::testing::pid_running(pid)) << "still running after the sync gave up on it";
      for (const auto& exit : fake_agent_log(program, "exit")) {
        EXPECT_NE(exit.at("pid"), logged.back().at("pid")) << "it ended by itself instead of being killed at the limit";
      }
      return true;
    });
  }
  // Killed runs must clean up their temporary folders too.
  EXPECT_FALSE(work_folders_left());
}

TEST_F(BoardSyncServiceTest, CodexRefusalsAndErrorTails) {
  // The dot is outside the allowed characters, and the empty name is refused with the same text,
  // leaving two spaces before "here".
  for (const char* name : {"my.server", ""}) {
    auto r = run(sync().run_board_agent(project.root_path, McpRunner::codex, name, "p", 10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Codex can't use the server name " + std::string(name) +
                                       " here; rename it with letters, digits, - or _");
  }
  auto ghost = run(sync().run_board_agent(project.root_path, McpRunner::codex, "ghost", "p", 10s));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "Codex has no MCP server called ghost");
  // All three refusals came before a board run was started.
  EXPECT_EQ(board_runs(), 0u);

  // 5000 characters in two halves of different letters: Codex's message keeps only the last 2000,
  // all z, while Claude's carries the whole text.
  const std::string err = std::string(3000, 'a') + std::string(2000, 'z');
  replies({{{"fail", err}}});
  auto codex = run(sync().run_board_agent(project.root_path, McpRunner::codex, "linear", "p", 10s));
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().message(), "Codex couldn't reach the board: " + std::string(2000, 'z'));
  auto claude = run(sync().run_board_agent(project.root_path, McpRunner::claude, "linear", "p", 10s));
  ASSERT_FALSE(claude);
  EXPECT_EQ(claude.error().message(), "Claude couldn't reach the board: " + err);
  EXPECT_FALSE(work_folders_left());

  // A blank last message: the answer is what Codex printed.
  replies({{{"reply", "[1]"}, {"stdout", true}}});
  auto printed = run(sync().run_board_agent(project.root_path, McpRunner::codex, "linear", "p", 10s));
  ASSERT_TRUE(printed) << printed.error().message();
  EXPECT_EQ(*printed, "[1]");
}

TEST_F(BoardSyncServiceTest, OneSyncPerProjectAndTheLoopChargesOnlyRealRuns) {
  log::Capture logs;
  // The sleep far outlasts the test, so the first sync stays busy while the second call and the
  // loop meet it.
  replies({{{"sleep", 3600}}});
  types::SetBoardLink link;
  link.server = "linear";
  link.auto_sync = true;
  ASSERT_TRUE(sync().set_board_link(project.id, link));
  {
    // The inner block gives the connection back before the sync service is called again.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("UPDATE board_link SET next_sync_at = NULL"));
  }
  ASSERT_TRUE(sync().sync_later(project.id));
  // sync_later returns before the program is running, so the test waits for the fake's log entry
  // before trying a second sync.
  wait_until([&] { return board_runs() == 1; }, "the requested sync to start");
  auto second = run(sync().run_board_sync(project.id, false));
  ASSERT_TRUE(second);
  // A sync that finds another in progress succeeds with a count of 0 instead of failing or
  // waiting.
  EXPECT_EQ(*second, 0u);

  setenv("KELVO_BOARD_SYNC_SECS", "1", 1);
  sync().start_loop();
  // Without waiting for this log line the checks below would prove nothing: the counter is also 0
  // when the loop has not reached the project yet.
  wait_until([&] { return !logs.with_message("board sync already running; not counted").empty(); },
             "a loop pass over the busy project");
  auto now = sync().board_link(project.id);
  // Two checks in one: the lookup succeeded, and the project does have a link.
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->runs_today, 0u);
  EXPECT_EQ(board_runs(), 1u);
}

}  // namespace
}  // namespace kelvo::sessions::testing
