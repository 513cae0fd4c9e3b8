// Publishing a session's record, and changing its status (which publishes
// it too), on a project whose approved kelvo.toml has 200 lines, beside the
// same on a project without one. The two sessions live in two services
// built alike, and every iteration does the one and then the other, so that
// the machine's load hits them alike: the reported time and rate are those
// of the 200-line project, `bare_us` the time without a kelvo.toml and
// `ratio` the one over the other.
//
//   build/bench/sessions/sessions_bench --benchmark_filter=Toml
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/support/sample_config.h"
#include "bench/support/session_world.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

enum class Op { publish, set_status };

// One project, with `toml` as its approved kelvo.toml when given, and one
// idle session of it.
struct ConfigWorld : bench::SessionWorld {
  static constexpr const char* kSession = "01BENCHCONFIG0000000000000";

  explicit ConfigWorld(const std::string& toml)
      : SessionWorld([&](const fs::path& repo) {
          std::ofstream(repo / "README.md") << "# Shop\n";
          if (!toml.empty()) std::ofstream(repo / "kelvo.toml") << toml;
        }) {
    if (!toml.empty()) {
      auto trust = svc->trust->config_trust(project.id).value();
      if (!trust.hash || !svc->trust->approve_config(project.id, *trust.hash)) {
        throw std::runtime_error("cannot approve the benchmark's kelvo.toml");
      }
    }
    auto conn = db->lock();
    (void)conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at, ports_json) VALUES (?1, ?2, 'A session title', 's', "
        "'shell', 'terminal', 'kelvo/b', 'main', ?3, 'idle', ?1, 0, 0, '[41000,41001,41002]')",
        {db::Value(kSession), db::Value(project.id), db::Value(repo.string())});
  }

  // How many services the session shows: all of the file's when it is read
  // and trusted.
  std::size_t services() {
    auto s = svc->sessions->get(kSession);
    return s ? s->services.size() : 0;
  }

  void apply(Op op, int n) {
    if (op == Op::publish) return svc->sessions->publish(kSession);
    svc->sessions->set_status(kSession, n % 2 ? types::SessionStatus::running : types::SessionStatus::idle);
  }
};

void BM_On200LineToml(benchmark::State& state, Op op) {
  ConfigWorld toml(bench::sample_kelvo_toml());
  ConfigWorld bare("");
  if (toml.services() != 12 || bare.services() != 0) {
    state.SkipWithError("the 200-line kelvo.toml is not read as approved");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double toml_s = 0, bare_s = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const auto t0 = Clock::now();
    toml.apply(op, n);
    const auto t1 = Clock::now();
    bare.apply(op, n);
    const auto t2 = Clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    toml_s += t;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations());
  if (bare_s > 0) {
    state.counters["bare_us"] = benchmark::Counter(bare_s * 1e6 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(toml_s / bare_s);
  }
}
BENCHMARK_CAPTURE(BM_On200LineToml, publish, Op::publish)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_On200LineToml, set_status, Op::set_status)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(2);

}  // namespace
