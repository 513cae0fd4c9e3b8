// Building the API document from the route table and printing it, as
// `kelvo-core openapi` does, beside printing the same finished document from
// a prebuilt value with the same printer (the bare baseline: no route walk,
// no operation builders, no record schemas). Every iteration does the one
// and then the other; `ratio` is the build-and-print time over the print.
//
//   build/bench/api/openapi_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/support/paired.h"
#include "core-bin/pretty_json.h"
#include "core/api/openapi/document.h"

namespace kelvo::bench {
namespace {

void BM_OpenApiBuildAndPrint(benchmark::State& state) {
  const boost::json::value prebuilt = api::openapi::document();
  double measured = 0, bare = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string built = corebin::pretty_json(api::openapi::document());
    auto t1 = std::chrono::steady_clock::now();
    std::string printed = corebin::pretty_json(prebuilt);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(built.data());
    benchmark::DoNotOptimize(printed.data());
    bytes = built.size();
    const double m = std::chrono::duration<double>(t1 - t0).count();
    measured += m;
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(m);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  report_pair(state, measured, bare);
}
BENCHMARK(BM_OpenApiBuildAndPrint)->Apply(paired);

}  // namespace
}  // namespace kelvo::bench

BENCHMARK_MAIN();
