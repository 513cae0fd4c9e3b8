// The main of the benchmarks that run the core's server or terminals in
// their own process: the heap is set up as the core sets it up, for the
// core's code and its baseline alike.
#include <benchmark/benchmark.h>

#include "core/runtime/heap.h"

int main(int argc, char** argv) {
  kelvo::runtime::tune_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
