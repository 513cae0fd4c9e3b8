// Output throughput of a child that writes as fast as it can through a
// pseudo-terminal: a bare forkpty + read loop against the supervisor with
// ten listeners, on the same child in the same run. The supervisor's reader
// copies each read once (log off), appends it to the scrollback and
// broadcasts it; it should cost less than 20% against the bare loop. A
// listener that stops reading must not slow the reader or the other
// listeners: they skip ahead instead.
//
//   build/bench/pty/pty_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/pty/supervisor.h"
#include "core/runtime/task.h"

namespace {

using kelvo::pty::Chunk;
using kelvo::pty::Proc;
using kelvo::pty::PtyCommand;
using kelvo::runtime::awaitable;

constexpr const char* kSize = "200M";  // head's suffix: 200 MiB
constexpr double kBytes = 200.0 * 1024 * 1024;

PtyCommand writer() {
  PtyCommand c;
  c.program = "head";
  c.args = {"-c", kSize, "/dev/zero"};
  c.cwd = "/";
  return c;
}

void BM_BareForkptyRead(benchmark::State& state) {
  std::vector<char> buf(Proc::kReadSize);
  std::uint64_t total = 0, reads = 0;
  for (auto _ : state) {
    int master = -1;
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 32;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      execlp("head", "head", "-c", kSize, "/dev/zero", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::uint64_t got = 0;
    while (true) {
      ssize_t n = read(master, buf.data(), buf.size());
      if (n > 0) {
        ++reads;
        got += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(master);
    waitpid(pid, nullptr, 0);
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
  state.counters["bytes/read"] =
      benchmark::Counter(static_cast<double>(total) / static_cast<double>(reads));
}

struct Tally {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> missed{0};
};

awaitable<void> listen(kelvo::pty::WatchReceiver rx, Tally* tally, std::atomic<int>* open) {
  std::uint64_t bytes = 0, missed = 0, chunks = 0;
  while (true) {
    auto r = co_await rx.recv();
    if (auto* chunk = std::get_if<Chunk>(&r)) {
      ++chunks;
      bytes += (*chunk)->size();
    } else if (auto* lag = std::get_if<kelvo::runtime::Lagged>(&r)) {
      missed += lag->missed;
    } else {
      break;
    }
  }
  tally->bytes += bytes;
  tally->chunks += chunks;
  tally->missed += missed;
  --*open;
}

// The supervisor with `readers` listening subscribers and `stalled` ones
// that subscribe and never read.
void BM_Supervisor(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  kelvo::runtime::Runtime rt{
      kelvo::runtime::Runtime::Options{.io_threads = static_cast<unsigned>(state.range(2))}};
  kelvo::pty::Supervisor sup;
  Tally tally;
  double seconds = 0;
  std::uint64_t output = 0;
  for (auto _ : state) {
    std::atomic<int> open{readers};
    auto start = std::chrono::steady_clock::now();
    auto proc = sup.spawn("bench", writer(), std::nullopt);
    if (!proc) {
      state.SkipWithError(proc.error().message().c_str());
      return;
    }
    // Subscribed right after the start: what came before is in the snapshot.
    std::vector<kelvo::pty::Subscription> idle;
    std::uint64_t snapshot = 0;
    for (int i = 0; i < stalled; ++i) idle.push_back((*proc)->subscribe());
    for (int i = 0; i < readers; ++i) {
      auto sub = (*proc)->subscribe();
      snapshot += sub.snapshot.size();
      kelvo::runtime::spawn(rt, listen(std::move(sub.receiver), &tally, &open));
    }
    int code = kelvo::runtime::block_on(rt, (*proc)->wait());
    // The output closes once the terminal is drained; the listeners then end.
    while (open.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) state.SkipWithError("writer failed");
    tally.bytes += snapshot;
    output += static_cast<std::uint64_t>(kBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(output));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(output) / 1e6 / seconds);
  if (readers > 0) {
    // Bytes each listening subscriber got, as a share of the output (1 = all).
    state.counters["delivered"] = benchmark::Counter(
        static_cast<double>(tally.bytes.load()) / readers / static_cast<double>(output));
    state.counters["bytes/read"] = benchmark::Counter(static_cast<double>(tally.bytes.load()) /
                                                      static_cast<double>(tally.chunks.load()));
  }
  state.counters["missed_chunks"] = benchmark::Counter(static_cast<double>(tally.missed.load()));
}

}  // namespace

// The bare loop runs first and last, so a machine whose speed drifts during
// the run shows it.
BENCHMARK(BM_BareForkptyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// io = runtime threads (0: one per core).
BENCHMARK(BM_Supervisor)
    ->ArgNames({"readers", "stalled", "io"})
    ->Args({0, 0, 0})
    ->Args({10, 0, 2})
    ->Args({10, 0, 0})
    ->Args({9, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_BareForkptyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
