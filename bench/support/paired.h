// Benchmarks that time a feature beside its bare baseline in the same
// iteration, so that whatever else the machine does hits both alike. The
// reported time is the feature's; `bare_ms` is the baseline's mean and
// `ratio` the one total over the other; seven repetitions give the ratio's
// min, median and max.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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

}  // namespace kelvo::bench
