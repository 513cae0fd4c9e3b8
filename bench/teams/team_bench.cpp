// Team creation: a `feature-squad` team (five chat members) up to its
// answer, beside the bare baseline of five session creations with the same
// requests made directly, in the same iteration so that the machine's load
// hits both alike. Setup stops at once (a file stands where the worktrees
// folder belongs), so both measure creation and nothing after it. The
// reported time is the team's, `bare_ms` the baseline's and `ratio` the one
// over the other; repetitions give its min, median and max.
//
//   build/bench/teams/team_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/paired.h"
#include "bench/support/session_world.h"
#include "core/lifecycle/creation.h"
#include "core/ports/ports.h"
#include "core/runtime/task.h"
#include "core/teams/team_service.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

struct World : bench::SessionWorld {
  World()
      : SessionWorld([](const fs::path& repo) {
          ::setenv("KELVO_CLAUDE_BIN", (fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "claude").c_str(), 1);
          ::unsetenv("KELVO_CODEX_BIN");
          std::ofstream(repo / "README.md") << "hello\n";
        }) {
    std::ofstream(data / "worktrees") << "no worktrees here";
  }

  // The team row the baseline's sessions name, as creation writes it.
  void team_row() {
    auto conn = db->lock();
    (void)conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
        "VALUES ('01BENCHTEAM', '', ?1, 'Add CSV export', 'Add CSV export', 'feature-squad', 0)",
        {db::Value(project.id)});
  }

  // Removes every session and team again (setups may still be finishing).
  void forget() {
    std::vector<std::string> ids;
    {
      auto conn = db->lock();
      if (auto rows = conn->query("SELECT id FROM session", {}, [](const db::Row& r) { return r.text(0); })) {
        ids = std::move(*rows);
      }
    }
    for (const auto& id : ids) (void)ports::release(*db, id);
    auto conn = db->lock();
    (void)conn->execute_batch(
        "DELETE FROM session_event; DELETE FROM session; DELETE FROM team_message; DELETE FROM team;");
  }
};

// The five requests the team makes, made directly.
std::vector<types::CreateSession> squad_requests(const std::string& project_id) {
  const char* const names[] = {"Lead", "Developer 1", "Developer 2", "Tester", "Reviewer"};
  std::vector<types::CreateSession> out;
  for (int i = 0; i < 5; ++i) {
    types::CreateSession req{.project_id = project_id, .prompt = i == 0 ? "Team goal: Add CSV export" : ""};
    req.title = std::string(names[i]) + " · Add CSV export";
    req.agent = "claude-code";
    req.mode = "chat";
    out.push_back(std::move(req));
  }
  return out;
}

void BM_CreateFeatureSquad(benchmark::State& state) {
  World w;
  using Clock = std::chrono::steady_clock;
  double team_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto team = runtime::block_on(
        w.rt, w.svc->teams->create_team(types::CreateTeam{w.project.id, "feature-squad", "Add CSV export", {}}, ""));
    const auto t1 = Clock::now();
    if (!team || team->members.size() != 5) {
      state.SkipWithError(team ? "the team came back incomplete" : team.error().message().c_str());
      return;
    }
    w.forget();
    w.team_row();
    const auto t2 = Clock::now();
    int n = 0;
    for (auto& req : squad_requests(w.project.id)) {
      auto s = runtime::block_on(w.rt, w.svc->creation->create(std::move(req), "",
                                                               std::pair<std::string, std::string>{
                                                                   "01BENCHTEAM", "m" + std::to_string(n++)}));
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        return;
      }
    }
    const auto t3 = Clock::now();
    w.forget();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    team_s += t;
    bare_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(t);
  }
  bench::report_pair(state, team_s, bare_s);
}
BENCHMARK(BM_CreateFeatureSquad)->Apply(bench::paired);

}  // namespace

BENCHMARK_MAIN();
