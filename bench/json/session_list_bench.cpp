// Encoding and decoding the session list: every client refresh writes it,
// and the event stream writes one session per update.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api-types/session.h"
#include "bench/support/sample_session.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// Times the JSON codec on generated sessions: encoding a list of 1000, decoding that same list
// from text, and encoding a single session. Each benchmark builds its input through this helper
// before its timed loop, so generating sessions is not measured, and reports bytes processed so
// runs show throughput.
std::vector<Session> sessions(int n) {
  std::vector<Session> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(bench::sample_session(i));
  return out;
}

void BM_EncodeSessionList(benchmark::State& state) {
  const auto list = sessions(1000);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Emptying the string keeps its capacity, so later iterations measure encoding rather than
    // regrowing the buffer.
    out.clear();
    json::write(out, list);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSessionList)->Unit(benchmark::kMillisecond);

void BM_DecodeSessionList(benchmark::State& state) {
  const std::string text = json::to_string(sessions(1000));
  for (auto _ : state) {
    auto r = json::read<std::vector<Session>>(text);
    // This does not leave the loop body: the rest of this iteration still runs, then the loop
    // ends.
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSessionList)->Unit(benchmark::kMillisecond);

void BM_EncodeOneSession(benchmark::State& state) {
  const auto list = sessions(1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(out, list.front());
    benchmark::DoNotOptimize(out.data());
  }
  // The string still holds the last encoding, and each iteration encodes the same session, so its
  // size times the iterations gives the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeOneSession);

}  // namespace
}  // namespace kelvo::types

BENCHMARK_MAIN();
