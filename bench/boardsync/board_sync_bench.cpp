// One requested sync of a linked board whose 100 tickets are all mirrored
// already and unchanged, the fake Claude Code answering at once; beside it,
// in the same iteration so that the machine's load hits both alike, the
// bare baseline: the same fake started with the same arguments, folder and
// reply. The fake's start dominates both; the sync's own work (the link,
// the prompt, reading and matching 100 tickets, the digest, the link's
// update) is what the ratio shows. The reported time is the sync's,
// `bare_ms` the baseline's and `ratio` the one over the other; repetitions
// give its min, median and max.
//
//   build/bench/boardsync/board_sync_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench/support/paired.h"
#include "bench/support/session_world.h"
#include "core/boardsync/board_sync.h"
#include "core/boardsync/rules.h"
#include "core/process/process.h"
#include "core/runtime/task.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr int kTickets = 100;

std::string tickets() {
  boost::json::array list;
  for (int i = 0; i < kTickets; ++i) {
    list.push_back(boost::json::object{
        {"id", "ENG-" + std::to_string(i)},
        {"url", "https://tracker.example/ENG-" + std::to_string(i)},
        {"title", "Fix the login redirect loop #" + std::to_string(i)},
        {"body", "When a user signs in from the marketing site the redirect loops back to /login."},
        {"status", "Todo"},
        {"state", "open"},
        {"ready", false}});
  }
  return boost::json::serialize(boost::json::array{boost::json::object{{"reply", boost::json::serialize(list)}}});
}

struct World : bench::SessionWorld {
  World()
      : SessionWorld([](const fs::path& repo) { std::ofstream(repo / "README.md") << "hello\n"; }) {
    const fs::path board = tmp / "board";
    fs::create_directories(board);
    std::ofstream(board / "replies") << tickets();
    ::setenv("FAKE_AGENT_BOARD", board.c_str(), 1);
    ::unsetenv("FAKE_AGENT_LOG");
    ::setenv("KELVO_CLAUDE_BIN", claude().c_str(), 1);
    types::SetBoardLink link;
    link.server = "linear";
    link.runner = types::McpRunner::claude;
    if (!svc->boardsync->set_board_link(project.id, link)) throw std::runtime_error("linking failed");
    auto first = runtime::block_on(rt, svc->boardsync->run_board_sync(project.id, false));
    if (!first || *first != kTickets) throw std::runtime_error("the first sync did not mirror every ticket");
    bare.program = claude().string();
    bare.args = {"-p", "--model", "sonnet", "--tools", "", "--allowedTools", "mcp__linear", "--permission-mode",
                 "default", "--setting-sources", "user", "--no-session-persistence",
                 boardsync::listing_prompt("linear", "", "")};
    bare.cwd = project.root_path;
  }
  static fs::path claude() { return fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "claude"; }
  process::Command bare;
};

void BM_UnchangedSync(benchmark::State& state) {
  World w;
  using Clock = std::chrono::steady_clock;
  double sync_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto synced = runtime::block_on(w.rt, w.svc->boardsync->run_board_sync(w.project.id, false));
    const auto t1 = Clock::now();
    auto started = process::run_sync(w.bare);
    const auto t2 = Clock::now();
    if (!synced || *synced != 0 || !started || !started->success() || started->out.size() < 1000) {
      state.SkipWithError("the sync changed cards or a run failed");
      return;
    }
    const double t = std::chrono::duration<double>(t1 - t0).count();
    sync_s += t;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(t);
  }
  bench::report_pair(state, sync_s, bare_s);
}
BENCHMARK(BM_UnchangedSync)->Apply(bench::paired);

}  // namespace

BENCHMARK_MAIN();
