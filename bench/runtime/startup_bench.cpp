// Start-up time: from exec of `kelvo-core serve` to its start-up line, with
// a database that holds 1,000 sessions (the desktop app waits for the line).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/db/db.h"
#include "core/process/process.h"
#include "core/runtime/task.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Stores `sessions` sessions in a new database in `dir`.
void fill_data_dir(const fs::path& dir, int sessions) {
  auto db = kelvo::db::Db::open(dir / "kelvo.db").value();
  auto conn = db.lock().value();
  // One transaction holds the project and its sessions, so the fill costs a single commit rather
  // than one per row.
  auto tx = conn.transaction().value();
  (void)conn.execute("INSERT INTO project(id, name, root_path, created_at) VALUES ('p', 'bench', '/nowhere', 1)");
  for (int i = 0; i < sessions; ++i) {
    // Starting at 100000 keeps the ids equally long: 1,000 sessions run from S100000 to S100999.
    // Of those, 334 are stored as running (i = 0, 3, ... 999).
    std::string id = "S" + std::to_string(100000 + i);
    (void)conn.execute(
        "INSERT INTO session(id, project_id, title, slug, prompt, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at) VALUES (?1, 'p', 'A session title', 'a-session-title', "
        "'Fix the thing that is broken', 'shell', 'terminal', 'kelvo/a-session-title', 'main', '/nowhere/wt', ?2, "
        "?1, 1, 1)",
        {kelvo::db::Value(id), kelvo::db::Value(i % 3 == 0 ? "running" : "idle")});
  }
  (void)tx.commit();
}

void BM_ExecToStartupLine(benchmark::State& state) {
  kelvo::runtime::Runtime rt(kelvo::runtime::Runtime::Options{.io_threads = 2});
  kelvo::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  // Filled once, before the loop: every iteration starts a core on this same directory.
  fill_data_dir(dir, static_cast<int>(state.range(0)));
  kelvo::process::Command cmd;
  cmd.program = KELVO_CORE_BIN;
  // Port 0 lets the system pick a free port, so a core already running here does not clash.
  cmd.args = {"serve", "--data-dir", dir.string(), "--port", "0"};
  for (auto _ : state) {
    // Taken before the spawn, so that creating the process counts too.
    auto start = std::chrono::steady_clock::now();
    auto child = kelvo::process::Child::spawn(cmd, rt.io().get_executor());
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    auto line = kelvo::runtime::block_on(rt, child->read_line());
    // Read before the child is stopped, which keeps shutdown out of the figure.
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!line || !*line) {
      state.SkipWithError("no start-up line");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    ::kill(child->pid(), SIGTERM);
    // Without this wait, the next core could start while the last one still holds the database and
    // processor time.
    kelvo::runtime::block_on(rt, child->wait());
  }
}
BENCHMARK(BM_ExecToStartupLine)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
