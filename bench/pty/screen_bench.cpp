// What keeping an agent terminal's screen costs, beyond its output
// throughput (bench/http's BM_TerminalOutput with `screen` 1 runs the
// terminal with and without it in the same iteration).
//
//   BM_MemoryPerAgentScreen: resident memory per live screen, from 10 to
//       110 screens in a fresh child process, each fed a captured Codex
//       session (its idle screen and a turn); the terminal without a screen
//       keeps none of it (`KB_per_screen`).
//   BM_ScreenStatusLatency: from the moment a program prints its working
//       screen to the moment the watch reads it as working: the news of
//       output, the 40 ms the watch lets a redraw settle, the rendering and
//       the adapter's reading, as an agent terminal's watch does them
//       (`ms`). What it replaces judged an agent without hooks idle only
//       after the adapter's quiet time (5 s for Gemini and OpenCode), and a
//       Codex turn that failed never.
//
//   build/bench/pty/screen_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/forked.h"
#include "bench/support/tmux_shells.h"
#include "core/adapters/registry.h"
#include "core/pty/screen.h"
#include "core/pty/supervisor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// A program that prints Codex's start up to its idle screen, then, each
// time it is told to (a key on its input), its working screen and its
// interrupted one in turn.
kelvo::pty::PtyCommand player() {
  kelvo::pty::PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "stty raw -echo; cat \"$0\" \"$1\"; while :; do head -c 1 >/dev/null; cat \"$2\"; "
            "head -c 1 >/dev/null; cat \"$3\"; done",
            (kCodex / "01-loading.ansi").string(), (kCodex / "02-idle.ansi").string(),
            (kCodex / "03-working.ansi").string(), (kCodex / "05-interrupted.ansi").string()};
  c.cwd = "/";
  c.rows = 36;  // the size the screens were captured at
  return c;
}

void BM_ScreenStatusLatency(benchmark::State& state) {
  static const kelvo::adapters::Registry all = kelvo::adapters::registry({});
  const kelvo::adapters::AgentAdapter& codex = *kelvo::adapters::find_adapter(all, "codex");
  kelvo::pty::Supervisor sup;
  auto proc = sup.spawn("bench", player(), std::nullopt);
  if (!proc) {
    state.SkipWithError(proc.error().message().c_str());
    return;
  }
  auto feed = kelvo::pty::ScreenFeed::start(*proc);
  std::mutex mu;
  std::condition_variable cv;
  bool news = false;
  // Reads the screen as the watch does: on news, after the settle.
  auto read_as = [&](kelvo::adapters::ScreenState want, Clock::time_point deadline) {
    for (;;) {
      feed->on_news([&] {
        {
          std::lock_guard lock(mu);
          news = true;
        }
        cv.notify_one();
      });
      {
        std::unique_lock lock(mu);
        if (!cv.wait_until(lock, deadline, [&] { return news; })) return false;
        news = false;
      }
      std::this_thread::sleep_for(40ms);
      feed->catch_up();
      if (codex.read_screen(feed->shot()).state == want) return true;
    }
  };
  using kelvo::adapters::ScreenState;
  if (!read_as(ScreenState::prompt, Clock::now() + 10s)) {
    state.SkipWithError(("the idle screen never showed:\n" + feed->shot().text()).c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)(*proc)->write_queued("w");
    if (!read_as(ScreenState::working, t0 + 10s)) {
      state.SkipWithError("the working screen never read as working");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    total += s;
    state.SetIterationTime(s);
    state.PauseTiming();
    (void)(*proc)->write_queued("i");
    (void)read_as(ScreenState::prompt, Clock::now() + 10s);
    state.ResumeTiming();
  }
  state.counters["ms"] = total * 1e3 / static_cast<double>(state.iterations());
  (*proc)->kill();
}
BENCHMARK(BM_ScreenStatusLatency)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
