// Loading a project's kelvo.toml happens on every project listing and a
// roster save rewrites its team section: both should stay well under 200 µs
// for a 200-line file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/sample_config.h"
#include "config/load_repo.h"
#include "config/set_team.h"
#include "testing/support/temp_dir.h"

namespace {

using kelvo::config::TeamMemberConfig;

// Times two operations on the same sample text: loading it from a temporary directory, and setting
// its team to a list generated here. Both benchmarks build their input before the timed loop, so
// only the config call, its result check and the result's destruction are measured. The generated
// members differ only by index and role, and a count of zero or less gives an empty list.
std::vector<TeamMemberConfig> roster(int n) {
  std::vector<TeamMemberConfig> out;
  for (int i = 0; i < n; ++i) {
    TeamMemberConfig m;
    m.id = "mate-" + std::to_string(i);
    m.name = "Mate " + std::to_string(i);
    // With n = 20, mate-0 is the lead and mate-1 to mate-19 are developers.
    m.role = i == 0 ? "lead" : "developer";
    // Double quotes inside a TOML basic string must be escaped, so this value is not plain text to
    // write out.
    m.strengths = "Knows the \"billing\" code; careful with migrations.";
    m.agent = "codex";
    m.model = "   ";
    out.push_back(std::move(m));
  }
  return out;
}

void BM_LoadRepo200Lines(benchmark::State& state) {
  kelvo::testing::TempDir dir;
  // Written once; each iteration then loads the same unchanged file.
  dir.write("kelvo.toml", kelvo::bench::sample_kelvo_toml());
  for (auto _ : state) {
    auto loaded = kelvo::config::load_repo(dir.path());
    if (!loaded.diagnostics.empty()) state.SkipWithError("the sample file has diagnostics");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadRepo200Lines)->Unit(benchmark::kMicrosecond);

void BM_SetTeam20Members(benchmark::State& state) {
  const std::string text = kelvo::bench::sample_kelvo_toml();
  const auto members = roster(20);
  for (auto _ : state) {
    // Each pass starts from the original text, not the previous result, so the work does not drift
    // between iterations.
    auto out = kelvo::config::set_team(text, members);
    if (!out) state.SkipWithError("set_team failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SetTeam20Members)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
