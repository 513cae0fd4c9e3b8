// One long output line of an agent split from its stream as a pipe hands it
// over, in pieces of 64 KiB: 20 MiB and 60 MiB, uncapped, and 200 MiB under
// the agents' 64 MiB cap. The time should grow with the line's length, not
// with its square; `bytes_per_second` says how fast.
//
//   build/bench/chat/chat_bench --benchmark_filter=LongLine
#include <benchmark/benchmark.h>

#include <cstddef>
#include <limits>
#include <string>

#include "core/chat/reader.h"
#include "core/process/line_buffer.h"

namespace {

using kelvo::process::LineBuffer;

void BM_LongLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const std::size_t cap = state.range(1) ? kelvo::chat::kMaxAgentLine : std::numeric_limits<std::size_t>::max();
  const std::string piece(64 * 1024, 'x');
  for (auto _ : state) {
    LineBuffer lines;
    for (std::size_t fed = 0; fed < bytes; fed += piece.size()) {
      lines.input().append(piece);
      benchmark::DoNotOptimize(lines.next(cap));
    }
    lines.input().push_back('\n');
    auto line = lines.next(cap);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LongLine)->Args({20, 0})->Args({60, 0})->Args({200, 1})->Unit(benchmark::kMillisecond);

}  // namespace
