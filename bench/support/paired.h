// Benchmarks that time a feature beside its bare baseline in the same
// iteration, so that whatever else the machine does hits both alike. The
// reported time is the feature's; `bare_ms` is the baseline's mean and
// `ratio` the one total over the other; seven repetitions give the ratio's
// min, median and max.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvo::bench {

// Sets the counters from the seconds both sides took over all iterations.
inline void report_pair(benchmark::State& state, double measured_s, double bare_s) {
  const double n = static_cast<double>(state.iterations());
  if (bare_s > 0 && n > 0) {
    state.counters["bare_ms"] = benchmark::Counter(bare_s * 1e3 / n);
    state.counters["ratio"] = benchmark::Counter(measured_s / bare_s);
  }
}

// The registration every paired benchmark uses (manual time, milliseconds):
// `BENCHMARK(BM_x)->Apply(bench::paired);`
inline void paired(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->MinTime(1)
      ->Repetitions(7)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// While it lives, every thread of this process (and every thread they
// start) runs on the one processor the constructing thread is on; the
// threads' former sets are given back at the end. For pairs whose two
// sides run on two threads (a service's read inside its runtime, the bare
// read on the bench thread): on a shared host the processors' speed
// varies from moment to moment, so two threads on two processors would
// each measure its own processor; on one, whatever slows it hits both
// sides alike. Nothing else in the pair changes: no side waits on the other
// inside its timing.
class OneProcessor {
 public:
  OneProcessor() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
      cpu_set_t was;
      if (sched_getaffinity(tid, sizeof was, &was) != 0) continue;
      if (sched_setaffinity(tid, sizeof one, &one) == 0) kept_.push_back({tid, was});
    }
  }
  ~OneProcessor() {
    for (const auto& [tid, was] : kept_) sched_setaffinity(tid, sizeof was, &was);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> kept_;
};

}  // namespace kelvo::bench
