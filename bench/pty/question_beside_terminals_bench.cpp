// How soon the user is told that an agent asks something while other agent
// terminals flood output, in the built core as a user runs it.
//
//   BM_QuestionBesideFloodingTerminals: a core started as the end-to-end
//       tests start it (e2e/support/core.h: `serve` on a free port, the fake
//       agent programs), one project, and 12 terminal sessions whose
//       programs print a megabyte of log lines over and over, with no
//       terminal client attached. Then, one after another, a 13th terminal
//       session whose Codex replays a captured approval question when the
//       benchmark asks it to (its `wait:` step), logging the moment it
//       starts printing it (its `stamp:` step, on the monotonic clock); the
//       time measured runs from that moment to the moment the session's
//       `session_attention` event (kind `needs_input`) reaches a client
//       reading /api/v1/ws/events. Each asker then exits, and the next one is
//       a new session. Each iteration does this three times, each with a
//       core of its own: beside 12 Codex sessions flooding (`agent_`: the
//       core keeps and reads each one's screen), beside 12 shell sessions
//       running `cat` of the same file in a loop (`shell_`: their screens
//       are made only when asked, what a user running the output in plain
//       terminals pays) and beside nothing (`alone_`). Counters per side:
//       the median and 99th percentile of the time (`p50_ms`, `p99_ms`)
//       and the core's processor time while the questions were asked
//       (`cpu`, in processors); the agents' over the shells' and over
//       nothing (`p50_ratio`, `p99_ratio`, `p50_alone_ratio`,
//       `p99_alone_ratio`); `goal` is 1 when the agents' 99th percentile is
//       under one second.
//       With KELVO_BENCH_BASELINE_CORE=<another build of kelvo-core>, each
//       iteration also runs the three sides on that build, in the same run
//       (counters `base_...`).
//
// The fixed cost a question pays whatever runs beside it is the `alone_`
// side; what the floods add is the difference. Starting and ending each
// asker is not timed.
//
// Everything (the core, the terminals' programs and this client) runs on
// two of the processors this process may use; KELVO_BENCH_CPUS=<n> sets
// another count. KELVO_BENCH_QUESTIONS=<n> sets the questions per side.
//
//   build/bench/pty/question_beside_terminals_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "bench/support/beside_terminals.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "e2e/support/ws_events.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFlooding = 12;
constexpr int kQuestions = 30;
constexpr auto kWarmUp = 2s;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::string text_of(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Stamp {
  double monotonic = 0;  // seconds
  std::int64_t pid = 0;
};

// The stamp `name` in the fakes' log.
std::optional<Stamp> stamp_in(const fs::path& log, const std::string& name) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"stamp\"") == std::string::npos) continue;
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // a line still being written
    const json::object& r = v.as_object();
    if (text_of(r, "event") == "stamp" && text_of(r, "name") == name) {
      return Stamp{r.at("monotonic").to_number<double>(), r.at("pid").to_number<std::int64_t>()};
    }
  }
  return std::nullopt;
}

bool has_exit_of(const fs::path& log, std::int64_t pid) {
  std::ifstream in(log);
  std::string line;
  const std::string want = "\"pid\": " + std::to_string(pid) + ",";
  while (std::getline(in, line)) {
    if (line.find("\"event\": \"exit\"") != std::string::npos && line.find(want) != std::string::npos) return true;
  }
  return false;
}

// Agent programs started in a session (not the core's probes of a program).
std::size_t sessions_started(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    n += line.find("\"event\": \"start\"") != std::string::npos &&
         line.find("[\"--version\"]") == std::string::npos && line.find("\"mcp\"") == std::string::npos;
  }
  return n;
}

struct Figures {
  double p50_ms = 0, p99_ms = 0, cpu = 0;
};

// One core beside `kFlooding` flooding sessions of `flood` ("codex",
// "shell", or "" for none), asked `questions` times.
Figures round(const std::string& flood, int questions, const fs::path& program) {
  kelvo::testing::TempDir tmp;
  const fs::path log = tmp.path() / "build.log";
  kelvo::bench::write_build_log(log);
  const fs::path fakes = fs::path(KELVO_TEST_FIXTURES) / "fake-agents";
  const fs::path agents_log = tmp.path() / "agents.log";
  // Every Codex floods, except the one started after the benchmark left
  // the asker's script in `ask-next`: it takes the file and plays that.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const fs::path ask_next = bin / "ask-next";
  write_file(bin / "codex",
             "#!/bin/sh\n"
             "case \"$1\" in --version|mcp|exec) ;; *)\n"
             "  if mv '" + ask_next.string() + "' '" + (bin / "ask-taken").string() + ".$$' 2>/dev/null; then\n"
                 "    FAKE_AGENT_SCRIPT=$(cat '" + (bin / "ask-taken").string() + ".$$'); export FAKE_AGENT_SCRIPT\n"
                 "  fi;;\n"
                 "esac\n"
                 "exec '" + (fakes / "codex").string() + "' \"$@\"\n");
  fs::permissions(bin / "codex", fs::perms::owner_all);

  kelvo::e2e::CoreOptions options;
  options.program = program;
  const char* path = std::getenv("PATH");
  options.env = {{"PATH", bin.string() + ":" + fakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"FAKE_AGENT_SCRIPT", "flood:" + log.string()},
                 {"FAKE_AGENT_LOG", agents_log.string()}};
  kelvo::e2e::Core core(tmp.path(), options);
  const kelvo::e2e::Http api = core.http();

  const std::string project_id =
      kelvo::bench::start_flooding(api, tmp.path(), flood.empty() ? "shell" : flood, flood.empty() ? 0 : kFlooding, log)
          .project_id;
  if (flood == "codex") {
    const bool started = kelvo::testing::eventually([&] { return sessions_started(agents_log) >= kFlooding; }, 60s);
    if (!started) throw std::runtime_error("the flooding agents never started");
  }
  std::this_thread::sleep_for(kWarmUp);  // every terminal streams by now

  kelvo::e2e::EventStream events(core);
  std::vector<double> ms;
  double cpu_busy = 0, wall = 0;
  for (int q = 0; q < questions; ++q) {
    const std::string name = "q" + std::to_string(q);
    const fs::path asked = tmp.path() / ("ask-" + name);
    const fs::path done = tmp.path() / ("done-" + name);
    write_file(ask_next, "segment:codex/approval/01;segment:codex/approval/02;wait:" + asked.string() + ";stamp:" +
                             name + ";segment:codex/approval/03;wait:" + done.string() + ";exit:0");
    auto s = api.post("/api/v1/sessions",
                      json::serialize(json::object{{"project_id", project_id}, {"agent", "codex"}, {"mode", "terminal"}}));
    if (s.status != 200) throw std::runtime_error("creating the asking session: " + s.body);
    const std::string id(s.json().at("id").as_string());
    // Asked only once its program shows its prompt and the core read it so.
    const bool idle = kelvo::testing::eventually(
        [&] {
          auto r = api.get("/api/v1/sessions/" + id);
          return r.status == 200 && text_of(r.json().as_object(), "status") == "idle";
        },
        60s);
    if (!idle) throw std::runtime_error("the asking session never came to its prompt");
    if (fs::exists(ask_next)) throw std::runtime_error("the asking session's program did not take its script");

    const double cpu0 = kelvo::bench::cpu_seconds(core.pid());
    const auto t0 = Clock::now();
    write_file(asked, "");
    std::optional<Clock::time_point> told;
    while (!told) {
      auto e = events.next(60s);
      if (!e) throw std::runtime_error("the question was never told");
      if (text_of(*e, "type") != "session_attention") continue;
      const json::object& data = e->at("data").as_object();
      if (text_of(data, "session_id") != id) continue;
      if (text_of(data, "kind") != "needs_input") {
        throw std::runtime_error("the question was told as " + text_of(data, "kind") + ": " + text_of(data, "body"));
      }
      told = Clock::now();
    }
    cpu_busy += kelvo::bench::cpu_seconds(core.pid()) - cpu0;
    wall += std::chrono::duration<double>(*told - t0).count();
    const auto stamp = stamp_in(agents_log, name);
    if (!stamp) throw std::runtime_error("the asking program logged no stamp");
    const double since_epoch = std::chrono::duration<double>(told->time_since_epoch()).count();
    ms.push_back((since_epoch - stamp->monotonic) * 1e3);

    // The asker exits; the next question comes once its end was taken in.
    write_file(done, "");
    const bool ended = kelvo::testing::eventually(
        [&] {
          if (!has_exit_of(agents_log, stamp->pid)) return false;
          auto r = api.get("/api/v1/sessions/" + id);
          return r.status == 200 && text_of(r.json().as_object(), "status") != "waiting_for_input";
        },
        60s);
    if (!ended) throw std::runtime_error("the asking program never ended");
  }
  Figures f;
  f.p50_ms = percentile(ms, 0.5);
  f.p99_ms = percentile(ms, 0.99);
  f.cpu = wall > 0 ? cpu_busy / wall : 0;
  core.stop();
  return f;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& alone, const Figures& shell,
            const Figures& agent) {
  for (const auto& [side, f] : {std::pair{"alone", &alone}, std::pair{"shell", &shell}, std::pair{"agent", &agent}}) {
    state.counters[prefix + side + "_p50_ms"] = f->p50_ms;
    state.counters[prefix + side + "_p99_ms"] = f->p99_ms;
    state.counters[prefix + side + "_cpu"] = f->cpu;
  }
  // The agents' figures over the plain terminals' and over nothing: what
  // the agents' screens cost a question, against what a user would run
  // instead.
  if (shell.p50_ms > 0) state.counters[prefix + "p50_ratio"] = agent.p50_ms / shell.p50_ms;
  if (shell.p99_ms > 0) state.counters[prefix + "p99_ratio"] = agent.p99_ms / shell.p99_ms;
  if (alone.p50_ms > 0) state.counters[prefix + "p50_alone_ratio"] = agent.p50_ms / alone.p50_ms;
  if (alone.p99_ms > 0) state.counters[prefix + "p99_alone_ratio"] = agent.p99_ms / alone.p99_ms;
  state.counters[prefix + "goal"] = agent.p99_ms < 1000 ? 1 : 0;
}

void BM_QuestionBesideFloodingTerminals(benchmark::State& state) {
  const kelvo::bench::FewProcessors few(kelvo::bench::bench_cpus());
  const char* count = std::getenv("KELVO_BENCH_QUESTIONS");
  const int questions = count ? std::max(1, std::atoi(count)) : kQuestions;
  const char* baseline = std::getenv("KELVO_BENCH_BASELINE_CORE");
  for (auto _ : state) {
    try {
      const auto start = Clock::now();
      const Figures alone = round("", questions, {});
      const Figures shell = round("shell", questions, {});
      const Figures agent = round("codex", questions, {});
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      report(state, "", alone, shell, agent);
      if (baseline && *baseline) {
        const Figures base_alone = round("", questions, baseline);
        const Figures base_shell = round("shell", questions, baseline);
        const Figures base_agent = round("codex", questions, baseline);
        report(state, "base_", base_alone, base_shell, base_agent);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_QuestionBesideFloodingTerminals)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
