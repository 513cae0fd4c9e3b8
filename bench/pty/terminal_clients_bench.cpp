// Whether every client reading a terminal gets all of its output, in the
// built core as a user runs it, when the clients read as fast as they can
// beside a program printing as fast as it can on a small machine.
//
//   BM_TerminalClientsGetEveryLine: a core started as the end-to-end tests
//       start it (e2e/support/core.h), one shell terminal session, and 5
//       clients on /api/v1/ws/pty/<its process>, each on a thread of this
//       process that reads every frame, renders it on a 120x36 screen as a
//       terminal does (so the clients read at a terminal's pace, slower
//       than `seq` prints, and unevenly as they are scheduled) and parses
//       the lines. The shell then runs `seq 2000000`. Each client counts the numbered lines it got in
//       order (`lines`), the jumps over lines it never got (`gaps`) and,
//       after a terminal reset, takes the scrollback that follows as what
//       it shows, not as lines lost or got twice (`resets` counts them). A client is done once it
//       got the last line, or when nothing came for 20 s. Counters:
//       `lines_min`, the least share of the lines any client got (1 when
//       none was lost), `lossy`, the clients that lost any, `gaps` over all
//       clients, and `seconds`, from the command sent to the last client
//       done.
//       With KELVO_BENCH_BASELINE_CORE=<another build of kelvo-core>, each
//       iteration runs that build first and this one after it, the same
//       way (counters `base_...`; `seconds_ratio` is this build's time over
//       that one's).
//
// Everything (the core, the shell, `seq` and the clients) runs on two of
// the processors this process may use; KELVO_BENCH_CPUS=<n> sets another
// count.
//
//   build/bench/pty/terminal_clients_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/support/beside_terminals.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "core/pty/screen.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 5;
constexpr std::uint64_t kLines = 2'000'000;
constexpr auto kQuiet = 20s;

std::string text_of(const json::value& v, const char* key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// What one client made of what it got.
struct Count {
  std::uint64_t last = 0;   // the highest line number seen
  std::uint64_t lines = 0;  // lines got in order
  std::uint64_t gaps = 0;   // jumps over lines never got
  std::uint64_t resets = 0;  // terminal resets (the client was skipped)
  std::string partial;      // a line not ended yet

  // A frame of output. After a reset ("\x1b" "c"), the terminal is drawn
  // again from the scrollback: what precedes `last` there was got before.
  void take(std::string_view frame) {
    if (frame.starts_with("\x1b" "c")) {
      partial.clear();
      ++resets;
    }
    std::size_t at = 0;
    for (std::size_t end; (end = frame.find('\n', at)) != std::string_view::npos; at = end + 1) {
      partial.append(frame.substr(at, end - at));
      line(partial);
      partial.clear();
    }
    partial.append(frame.substr(at));
  }

  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty() || text.size() > 7) return;
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n <= last || n > kLines) return;
    if (n != last + 1) ++gaps;
    ++lines;
    last = n;
  }
};

struct Figures {
  double lines_min = 0;
  int lossy = 0;
  std::uint64_t gaps = 0;
  std::uint64_t resets = 0;
  double seconds = 0;
};

Figures round(const fs::path& program) {
  kelvo::testing::TempDir tmp;
  kelvo::e2e::CoreOptions options;
  options.program = program;
  kelvo::e2e::Core core(tmp.path(), options);
  const kelvo::e2e::Http api = core.http();
  const fs::path repo = kelvo::e2e::make_repo(tmp.path() / "repo");
  auto project = api.post("/api/v1/projects", json::serialize(json::object{{"path", repo.string()}}));
  if (project.status != 200) throw std::runtime_error("registering the project: " + project.body);
  auto s = api.post("/api/v1/sessions",
                    json::serialize(json::object{{"project_id", project.json().at("id").as_string()},
                                                 {"agent", "shell"},
                                                 {"mode", "terminal"}}));
  if (s.status != 200) throw std::runtime_error("creating the session: " + s.body);
  const std::string id(s.json().at("id").as_string());
  // The terminal comes once the session's worktree is set up.
  std::string process;
  const bool started = kelvo::testing::eventually(
      [&] {
        auto r = api.get("/api/v1/sessions/" + id);
        if (r.status != 200) return false;
        const json::value session = r.json();
        for (const auto& p : session.at("processes").as_array()) {
          if (text_of(p, "kind") == "agent") process = text_of(p, "id");
        }
        return !process.empty();
      },
      60s);
  if (!started) throw std::runtime_error("the session's terminal never started");

  // Every client is attached before the command goes in.
  std::vector<std::unique_ptr<kelvo::e2e::Ws>> sockets;
  for (int i = 0; i < kClients; ++i) {
    sockets.push_back(std::make_unique<kelvo::e2e::Ws>(core.port(), "/api/v1/ws/pty/" + process, core.token()));
  }
  std::vector<Count> counts(kClients);
  std::vector<Clock::time_point> done(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      kelvo::pty::Screen screen(120, 36);
      while (counts[i].last < kLines) {
        auto frame = sockets[i]->next(std::chrono::duration_cast<std::chrono::milliseconds>(kQuiet));
        if (!frame) break;
        screen.feed(frame->data);
        counts[i].take(frame->data);
      }
      done[i] = Clock::now();
    });
  }
  const std::string command = json::serialize(json::object{{"text", "seq " + std::to_string(kLines)}});
  // Timed from the command that the shell took: the answer to it may come
  // only once the output is under way.
  Clock::time_point start;
  const bool typed = kelvo::testing::eventually(
      [&] {
        start = Clock::now();
        return api.post("/api/v1/sessions/" + id + "/input", command).status / 100 == 2;
      },
      60s);
  for (auto& t : clients) t.join();
  if (!typed) throw std::runtime_error("the shell never took its command");

  Figures f;
  f.lines_min = 1;
  for (int i = 0; i < kClients; ++i) {
    const Count& c = counts[i];
    const std::uint64_t gaps = c.gaps + (c.last < kLines ? 1 : 0);
    f.gaps += gaps;
    f.resets += c.resets;
    if (std::getenv("KELVO_BENCH_VERBOSE")) {
      std::fprintf(stderr, "client %d: last %llu, lines %llu, gaps %llu, resets %llu, %.2f s\n", i,
                   static_cast<unsigned long long>(c.last), static_cast<unsigned long long>(c.lines),
                   static_cast<unsigned long long>(c.gaps), static_cast<unsigned long long>(c.resets),
                   std::chrono::duration<double>(done[i] - start).count());
    }
    f.lossy += gaps > 0 ? 1 : 0;
    f.lines_min = std::min(f.lines_min, static_cast<double>(c.lines) / static_cast<double>(kLines));
    f.seconds = std::max(f.seconds, std::chrono::duration<double>(done[i] - start).count());
  }
  core.stop();
  return f;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& f) {
  state.counters[prefix + "lines_min"] = f.lines_min;
  state.counters[prefix + "lossy"] = f.lossy;
  state.counters[prefix + "gaps"] = static_cast<double>(f.gaps);
  state.counters[prefix + "resets"] = static_cast<double>(f.resets);
  state.counters[prefix + "seconds"] = f.seconds;
}

void BM_TerminalClientsGetEveryLine(benchmark::State& state) {
  const kelvo::bench::FewProcessors few(kelvo::bench::bench_cpus());
  const char* baseline = std::getenv("KELVO_BENCH_BASELINE_CORE");
  for (auto _ : state) {
    try {
      if (baseline && *baseline) {
        const Figures base = round(baseline);
        report(state, "base_", base);
        const Figures here = round({});
        report(state, "", here);
        if (base.seconds > 0) state.counters["seconds_ratio"] = here.seconds / base.seconds;
        state.SetIterationTime(here.seconds);
      } else {
        const Figures here = round({});
        report(state, "", here);
        state.SetIterationTime(here.seconds);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_TerminalClientsGetEveryLine)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
