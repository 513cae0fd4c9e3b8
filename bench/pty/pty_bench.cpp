// Output throughput of a child that writes as fast as it can through a
// pseudo-terminal, read by the supervisor with ten listeners in process,
// beside the floor under it: a forkpty + read loop that sends the bytes
// nowhere, on the same child in the same run. The floor is no baseline a
// user would run (nobody reads a terminal to drop what it says); it shows
// what the supervisor's own work adds: its reader copies each read once
// (log off), appends it to the scrollback and broadcasts it. A listener
// that stops reading must not slow the reader or the other listeners: they
// skip ahead instead. How the core's terminal compares with what a user
// would run instead (a bare broadcaster, tmux) is measured whole, with
// WebSocket clients, by bench/http's BM_TerminalOutput and
// BM_TerminalOutputVsTmux.
//
// Over the floor: the supervisor (no listener, or one reading everything)
// beside the read loop in the same iteration, 32 MiB each; `over_floor` is
// the supervisor's time over the loop's, `floor_ms` the loop's.
//
// Memory: the resident memory of a fresh process holding live shells
// through the supervisor, as a fixed cost and a steady cost per shell
// (bench/support/shell_memory.h), against a tmux server holding as many in
// the same run.
//
//   build/bench/pty/pty_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/bare_pty.h"
#include "bench/support/forked.h"
#include "bench/support/paired.h"
#include "bench/support/shell_memory.h"
#include "bench/support/tmux_shells.h"
#include "core/pty/supervisor.h"
#include "core/runtime/task.h"

namespace {

constexpr int kMemoryRepetitions = 7;

using kelvo::pty::Chunk;
using kelvo::pty::Proc;
using kelvo::pty::PtyCommand;
using kelvo::runtime::awaitable;

constexpr const char* kSize = "200M";  // head's suffix: 200 MiB
constexpr double kBytes = 200.0 * 1024 * 1024;

std::vector<std::string> head_argv(const char* size) { return {"head", "-c", size, "/dev/zero"}; }

PtyCommand writer() {
  PtyCommand c;
  c.program = "head";
  c.args = {"-c", kSize, "/dev/zero"};
  c.cwd = "/";
  return c;
}

// The floor alone: the read loop, nothing sent anywhere.
void BM_PtyReadFloor(benchmark::State& state) {
  std::uint64_t total = 0, reads = 0;
  for (auto _ : state) {
    const kelvo::bench::BareRead got =
        kelvo::bench::read_bare_pty_to_end(kelvo::bench::start_bare_pty(head_argv(kSize)), Proc::kReadSize);
    total += got.bytes;
    reads += got.reads;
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

// One child writing `size` (head's suffix) through the floor's read loop;
// seconds taken.
double floor_run(const char* size) {
  auto start = std::chrono::steady_clock::now();
  kelvo::bench::read_bare_pty_to_end(kelvo::bench::start_bare_pty(head_argv(size)), Proc::kReadSize);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The supervisor beside the floor's read loop in the same iteration, the
// same child and bytes: one listener reading everything (`range(0)` = 1) or
// none.
void BM_SupervisorOverReadFloor(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  constexpr const char* kPairSize = "32M";
  kelvo::runtime::Runtime rt{kelvo::runtime::Runtime::Options{.io_threads = 2}};
  kelvo::pty::Supervisor sup;
  PtyCommand cmd = writer();
  cmd.args = {"-c", kPairSize, "/dev/zero"};
  Tally tally;
  double measured = 0, floor_s = 0;
  for (auto _ : state) {
    floor_s += floor_run(kPairSize);
    std::atomic<int> open{readers};
    auto start = std::chrono::steady_clock::now();
    auto proc = sup.spawn("bench", cmd, std::nullopt);
    if (!proc) {
      state.SkipWithError(proc.error().message().c_str());
      return;
    }
    for (int i = 0; i < readers; ++i) {
      auto sub = (*proc)->subscribe();
      tally.bytes += sub.snapshot.size();
      kelvo::runtime::spawn(rt, listen(std::move(sub.receiver), &tally, &open));
    }
    (void)kelvo::runtime::block_on(rt, (*proc)->wait());
    while (open.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured += s;
    state.SetIterationTime(s);
  }
  if (floor_s > 0) {
    state.counters["floor_ms"] = floor_s * 1e3 / static_cast<double>(state.iterations());
    state.counters["over_floor"] = measured / floor_s;
  }
  if (readers > 0) {
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(tally.bytes.load()) / readers /
                                                     (32.0 * 1024 * 1024 * static_cast<double>(state.iterations())));
  }
}

// What each shell is asked, and the answer that shows it ran (the echoed
// input holds the expression, not its value).
constexpr const char* kQuestion = "echo k$((6*7))\n";
constexpr const char* kAnswer = "k42";

// Starts `count` shells through `sup` and waits until each has answered.
void add_supervised(kelvo::pty::Supervisor& sup, int count, std::vector<std::shared_ptr<Proc>>& held) {
  PtyCommand sh;
  sh.program = "/bin/sh";
  sh.cwd = "/";
  std::vector<std::shared_ptr<Proc>> added;
  for (int i = 0; i < count; ++i) {
    auto proc = sup.spawn("terminal", sh, std::nullopt);
    if (!proc) throw std::runtime_error(proc.error().message());
    (void)(*proc)->write_queued(kQuestion);
    added.push_back(std::move(*proc));
  }
  for (auto& p : added) {
    while (p->recent_output().find(kAnswer) == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  held.insert(held.end(), added.begin(), added.end());
}

// In a child process forked for the purpose (this process has no other
// thread then), so that every repetition starts from a supervisor never
// used: live shells through a new supervisor, in ShellMemory's batches,
// with the child's resident KB after each.
kelvo::bench::ShellMemory supervised_memory() {
  const auto m = kelvo::bench::in_forked_child<kelvo::bench::ShellMemory>([] {
    auto* sup = new kelvo::pty::Supervisor;  // left to the exit: killing its shells is not measured
    std::vector<std::shared_ptr<Proc>> held;
    auto m = kelvo::bench::ShellMemory::read([&](int count) {
      add_supervised(*sup, count, held);
      return kelvo::bench::resident_kb(static_cast<int>(getpid()));
    });
    for (auto& p : held) p->kill();
    return m;
  });
  if (!m || m->kb_first < 0 || m->kb_burst < 0 || m->kb_steady < 0) {
    throw std::runtime_error("the supervised shells did not all answer");
  }
  return *m;
}

// Resident memory of the holding process alone (the shells are its
// children and are not counted) with live shells through the supervisor,
// as bench/support/shell_memory.h reads it: the steady cost per added
// shell and the fixed cost, beside a tmux server given as many shells in
// the same repetition (its own process alone). Without tmux those columns
// are left out and the label says so.
void BM_MemoryPerShell(benchmark::State& state) {
  const bool with_tmux = kelvo::bench::tmux_found();
  if (!with_tmux) state.SetLabel("tmux not found: no baseline");
  for (auto _ : state) {
    std::optional<kelvo::bench::ShellMemory> tmux;
    if (with_tmux) tmux = kelvo::bench::tmux_shell_memory("/bin/sh");
    try {
      kelvo::bench::report_shell_memory(state, supervised_memory(), tmux);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(1);
  }
}

}  // namespace

// Memory first: its repetitions fork, which wants no other thread, and start
// from a heap that no throughput run has used.
BENCHMARK(BM_MemoryPerShell)
    ->Iterations(1)
    ->Repetitions(kMemoryRepetitions)
    ->UseManualTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
// The floor runs first and last, so a machine whose speed drifts during
// the run shows it.
BENCHMARK(BM_PtyReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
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
BENCHMARK(BM_PtyReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SupervisorOverReadFloor)->ArgName("readers")->Arg(0)->Arg(1)->Apply(kelvo::bench::paired);
// The main, which sets the heap up as the core does, is bench/support/tuned_main.cpp.
