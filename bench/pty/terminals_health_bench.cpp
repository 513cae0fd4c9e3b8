// What agent terminals streaming output cost the rest of the server, in the
// built core as a user runs it: the screen an agent terminal keeps is
// rendered and read by the core's own watch, on the core's own runtime.
//
//   BM_HealthBesideFloodingTerminals: a core started as the end-to-end
//       tests start it (e2e/support/core.h: `serve` on a free port, the fake
//       agent programs), one project, and 4 terminal sessions whose programs
//       print a megabyte of log lines over and over, with no terminal client
//       attached (the core reads as fast as they print). Then
//       GET /api/v1/health, one request at a time, each on a new
//       connection, for 5 s. Each iteration runs this twice, each time with
//       a core of its own: beside 4 shell sessions running `cat` of the file
//       in a loop (their screens are made only when asked), and beside 4
//       Codex sessions whose program prints the same file (the core keeps
//       and reads each one's screen). Counters, per side (`shell_`,
//       `agent_`): the median and 99th percentile of the request's time
//       (`p50_ms`, `p99_ms`) and the core's processor time over the
//       measured time (`cpu`, in processors), and the agents' over the
//       shells' (`p50_ratio`, `p99_ratio`, `cpu_ratio`). `goal` is 1 when the agents'
//       median is within 2x + 1 ms and their 99th percentile within
//       3x + 5 ms of the shells'.
//       With KELVO_BENCH_BASELINE_CORE=<another build of kelvo-core>, each
//       iteration also runs both sides on that build, in the same run
//       (counters `base_shell_...`, `base_agent_...`).
//
// Everything (the core, the terminals' programs and the requests) runs on
// two of the processors this process may use, as on the small machine
// where an agent's screen was seen to starve the server; KELVO_BENCH_CPUS=<n>
// sets another count.
//
//   build/bench/pty/terminals_health_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/support/beside_terminals.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTerminals = 4;
constexpr auto kWarmUp = 2s;
constexpr auto kMeasured = 5s;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

struct Figures {
  double p50_ms = 0, p99_ms = 0, cpu = 0;
};

// One core beside `kTerminals` flooding sessions of `agent` ("shell" or
// "codex"); `program` empty for the core built here.
Figures round(const std::string& agent, const fs::path& program) {
  kelvo::testing::TempDir tmp;
  const fs::path log = tmp.path() / "build.log";
  kelvo::bench::write_build_log(log);
  kelvo::e2e::CoreOptions options;
  options.program = program;
  // The fake agents first on PATH, where the core finds a program it runs.
  const char* path = std::getenv("PATH");
  options.env = {{"PATH", (fs::path(KELVO_TEST_FIXTURES) / "fake-agents").string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"FAKE_AGENT_SCRIPT", "flood:" + log.string()}};
  kelvo::e2e::Core core(tmp.path(), options);
  const kelvo::e2e::Http api = core.http();

  kelvo::bench::start_flooding(api, tmp.path(), agent, kTerminals, log);
  std::this_thread::sleep_for(kWarmUp);  // every terminal streams by now

  std::vector<double> ms;
  const double cpu0 = kelvo::bench::cpu_seconds(core.pid());
  const auto start = Clock::now();
  while (Clock::now() - start < kMeasured) {
    const auto t0 = Clock::now();
    const auto r = api.get("/api/v1/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) throw std::runtime_error("/health answered " + std::to_string(r.status));
    std::this_thread::sleep_for(2ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  Figures f;
  f.cpu = (kelvo::bench::cpu_seconds(core.pid()) - cpu0) / wall;
  f.p50_ms = percentile(ms, 0.5);
  f.p99_ms = percentile(ms, 0.99);
  // Terminals that never streamed would make any figure meaningless: the
  // core reads and keeps at least a share of a processor while they do.
  if (f.cpu < 0.1) throw std::runtime_error(agent + " terminals did not stream (core cpu " + std::to_string(f.cpu) + ")");
  core.stop();
  return f;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& shell, const Figures& agent) {
  state.counters[prefix + "shell_p50_ms"] = shell.p50_ms;
  state.counters[prefix + "shell_p99_ms"] = shell.p99_ms;
  state.counters[prefix + "shell_cpu"] = shell.cpu;
  state.counters[prefix + "agent_p50_ms"] = agent.p50_ms;
  state.counters[prefix + "agent_p99_ms"] = agent.p99_ms;
  state.counters[prefix + "agent_cpu"] = agent.cpu;
  // The agents' figures over the shells': what the screens cost, against
  // the terminal a user would run instead.
  if (shell.p50_ms > 0) state.counters[prefix + "p50_ratio"] = agent.p50_ms / shell.p50_ms;
  if (shell.p99_ms > 0) state.counters[prefix + "p99_ratio"] = agent.p99_ms / shell.p99_ms;
  if (shell.cpu > 0) state.counters[prefix + "cpu_ratio"] = agent.cpu / shell.cpu;
  state.counters[prefix + "goal"] =
      agent.p50_ms <= 2 * shell.p50_ms + 1 && agent.p99_ms <= 3 * shell.p99_ms + 5 ? 1 : 0;
}

void BM_HealthBesideFloodingTerminals(benchmark::State& state) {
  const kelvo::bench::FewProcessors few(kelvo::bench::bench_cpus());
  const char* baseline = std::getenv("KELVO_BENCH_BASELINE_CORE");
  for (auto _ : state) {
    try {
      const Figures shell = round("shell", {});
      const Figures agent = round("codex", {});
      state.SetIterationTime(kMeasured.count() * 2.0);
      report(state, "", shell, agent);
      if (baseline && *baseline) {
        const Figures base_shell = round("shell", baseline);
        const Figures base_agent = round("codex", baseline);
        report(state, "base_", base_shell, base_agent);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_HealthBesideFloodingTerminals)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
