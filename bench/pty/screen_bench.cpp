// What keeping an agent terminal's screen costs in memory.
//
//   BM_MemoryPerAgentScreen: resident memory per live screen, from 10 to
//       110 screens in a fresh child process, each fed a captured Codex
//       session (its idle screen and a turn); the terminal without a screen
//       keeps none of it (`KB_per_screen`).
//   (What the screens cost the server while agents stream output, with
//   the core's own watch on its own runtime: terminals_health_bench.cpp.)
//
//   build/bench/pty/screen_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/forked.h"
#include "bench/support/tmux_shells.h"
#include "core/pty/screen.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCodex = fs::path(KELVO_TEST_FIXTURES) / "fake-agents/fixtures/screens/codex/working";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The captured Codex turn: loading, idle, working, working, interrupted.
std::string codex_turn() {
  std::string all;
  for (const char* step : {"01-loading", "02-idle", "03-working", "04-working-3s", "05-interrupted"}) {
    all += slurp(kCodex / (std::string(step) + ".ansi"));
  }
  return all;
}

// In a child forked for the purpose: `first` screens, then `added` more,
// each fed `bytes`; the child's resident KB after each batch.
std::pair<long, long> screens_growth(int first, int added, const std::string& bytes) {
  struct Kb {
    long first = -1;
    long last = -1;
  };
  const auto kb = kelvo::bench::in_forked_child<Kb>([&] {
    auto* held = new std::vector<std::unique_ptr<kelvo::pty::Screen>>;  // left to the exit
    auto add = [&](int n) {
      for (int i = 0; i < n; ++i) {
        held->push_back(std::make_unique<kelvo::pty::Screen>(120, 36));
        held->back()->feed(bytes);
      }
    };
    Kb out;
    add(first);
    out.first = kelvo::bench::resident_kb(static_cast<int>(getpid()));
    add(added);
    out.last = kelvo::bench::resident_kb(static_cast<int>(getpid()));
    return out;
  });
  if (!kb || kb->first < 0) throw std::runtime_error("the child failed");
  return {kb->first, kb->last};
}

void BM_MemoryPerAgentScreen(benchmark::State& state) {
  constexpr int kFirst = 10;
  constexpr int kAdded = 100;
  const std::string bytes = codex_turn();
  double kb = 0;
  for (auto _ : state) {
    const auto [first, last] = screens_growth(kFirst, kAdded, bytes);
    kb = static_cast<double>(last - first) / kAdded;
    state.SetIterationTime(1);
  }
  state.counters["KB_per_screen"] = kb;
}
BENCHMARK(BM_MemoryPerAgentScreen)->Iterations(1)->Repetitions(5)->UseManualTime();

}  // namespace
