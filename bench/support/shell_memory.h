// What holding live shells costs a server in resident memory, as two
// figures a user can add up: a fixed cost, and a cost per live shell.
//
// The server is given 10 shells, then 100 more at once, then 400 more at
// once, and its own resident memory (VmRSS of its process; the shells are
// its children and are left out) is read after each batch, once every shell
// is at rest. A burst of starts fills caches that are bounded whatever the
// server holds (threads' caches of freed blocks, a ring of recent events, a
// database's page cache); by 110 shells most of that has happened, so:
//
// - the cost per shell is the steady-state growth past it,
//   (RSS at 510 − RSS at 110) / 400;
// - the fixed cost is what is left of RSS at 110 once 110 shells at that
//   cost are taken out: the intercept of the line through the readings at
//   110 and 510 (the same from either). A server holding N shells (N past a
//   hundred) is then about `fixed + N × per shell`, which is what a user
//   sizing a machine asks. The program, its threads and the caches a burst
//   fills are all in it; RSS with no shell at all would leave those caches
//   out and book them to the shells again.
//
// The figure reported before these, (RSS at 110 − RSS at 10) / 100, is kept
// beside them as `burst_kb_per_shell`: it books the caches' filling to the
// hundred shells of the burst.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace kelvo::bench {

// The resident KB of one server after each batch of shells.
struct ShellMemory {
  static constexpr int kFirst = 10;
  static constexpr int kBurst = 110;
  static constexpr int kSteady = 510;

  long kb_first = -1;   // at kFirst shells
  long kb_burst = -1;   // at kBurst
  long kb_steady = -1;  // at kSteady

  double steady_kb_per_shell() const {
    return static_cast<double>(kb_steady - kb_burst) / (kSteady - kBurst);
  }
  double fixed_kb() const { return static_cast<double>(kb_burst) - kBurst * steady_kb_per_shell(); }
  double burst_kb_per_shell() const { return static_cast<double>(kb_burst - kb_first) / (kBurst - kFirst); }

  // Gives a server its shells batch by batch: `add(n)` starts n more shells,
  // waits until all the server holds are at rest and gives its resident KB.
  static ShellMemory read(const std::function<long(int)>& add) {
    ShellMemory m;
    m.kb_first = add(kFirst);
    m.kb_burst = add(kBurst - kFirst);
    m.kb_steady = add(kSteady - kBurst);
    return m;
  }
};

// Sets the counters of a memory benchmark: the server's figures in KB
// (`kb_per_shell`, `fixed_kb`, `burst_kb_per_shell`) and, with a baseline,
// the same with a `tmux_` prefix and the ratios of the two (`ratio` for the
// cost per shell, `fixed_ratio`, `burst_ratio`). A figure under a page in
// all counts as one page, so that the ratios stay finite.
inline void report_shell_memory(benchmark::State& state, const ShellMemory& server,
                                const std::optional<ShellMemory>& tmux) {
  auto set = [&](const std::string& prefix, const ShellMemory& m) {
    state.counters[prefix + "kb_per_shell"] = m.steady_kb_per_shell();
    state.counters[prefix + "fixed_kb"] = m.fixed_kb();
    state.counters[prefix + "burst_kb_per_shell"] = m.burst_kb_per_shell();
  };
  set("", server);
  if (!tmux) return;
  set("tmux_", *tmux);
  constexpr double kPage = 4;
  state.counters["ratio"] =
      server.steady_kb_per_shell() / std::max(tmux->steady_kb_per_shell(), kPage / (ShellMemory::kSteady - ShellMemory::kBurst));
  state.counters["fixed_ratio"] = server.fixed_kb() / std::max(tmux->fixed_kb(), kPage);
  state.counters["burst_ratio"] =
      server.burst_kb_per_shell() / std::max(tmux->burst_kb_per_shell(), kPage / (ShellMemory::kBurst - ShellMemory::kFirst));
}

}  // namespace kelvo::bench
