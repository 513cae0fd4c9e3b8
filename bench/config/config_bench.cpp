// Loading a project's kelvo.toml happens on every project listing and a
// roster save rewrites its team section: both should stay well under 200 µs
// for a 200-line file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/load_repo.h"
#include "config/set_team.h"
#include "testing/support/temp_dir.h"

namespace {

using kelvo::config::TeamMemberConfig;

// A realistic file of exactly 200 lines: every section, comments, blank
// lines, services, agents and an 8-member team.
std::string sample_file() {
  std::vector<std::string> lines = {
      "#:schema https://kelvo.dev/schema/kelvo.json",
      "# Shop: a storefront and its API.",
      "",
      "[project]",
      "name = \"Shop\"",
      "base_branch = \"main\"",
      "default_agent = \"claude-code\"",
      "branch_prefix = \"kelvo/\"",
      "team = \"full-stack\"",
      "",
      "[setup]",
      "script = \"\"\"",
      "pnpm install --frozen-lockfile",
      "pnpm build:deps",
      "\"\"\"",
      "copy = [\".env\", \"api/.env\"]",
      "symlink = [\"node_modules/.cache\"]",
      "",
      "[teardown]",
      "script = \"docker compose down\"",
      "shell = [\"bash\", \"-lc\"]",
      "",
      "[env]",
      "API_URL = \"http://localhost:$KELVO_PORT_1\"",
      "NODE_ENV = \"development\"",
      "",
  };
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    lines.push_back("# Service " + n + " of the dev stack.");
    lines.push_back("[run.service-" + n + "]");
    lines.push_back("cmd = \"pnpm --filter app-" + n + " dev --port $KELVO_PORT\"");
    lines.push_back("url = \"http://localhost:$KELVO_PORT\"");
    lines.push_back("cwd = \"apps/app-" + n + "\"");
    lines.push_back("env = { LOG_LEVEL = \"debug\", APP = \"" + n + "\" }");
    lines.push_back("");
  }
  for (const char* agent : {"claude-code", "codex", "mytool"}) {
    lines.push_back(std::string("[agents.") + agent + "]");
    lines.push_back("model = \"some-model\"");
    lines.push_back("args = [\"--verbose\", \"--color=never\"]");
    lines.push_back("");
  }
  lines.push_back("[checks]");
  lines.push_back("test = \"pnpm test\"");
  lines.push_back("lint = \"pnpm lint\"");
  lines.push_back("");
  lines.push_back("[ports]");
  lines.push_back("extra = 3");
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    lines.push_back("");
    lines.push_back("[[team.members]]");
    lines.push_back("id = \"mate-" + n + "\"");
    lines.push_back("name = \"Mate " + n + "\"");
    lines.push_back("role = \"developer\"");
    lines.push_back("strengths = \"Careful with migrations; writes tests first.\"");
    lines.push_back("agent = \"claude-code\"");
  }
  while (lines.size() < 199) lines.push_back("# notes");
  lines.push_back("# end");
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::vector<TeamMemberConfig> roster(int n) {
  std::vector<TeamMemberConfig> out;
  for (int i = 0; i < n; ++i) {
    TeamMemberConfig m;
    m.id = "mate-" + std::to_string(i);
    m.name = "Mate " + std::to_string(i);
    m.role = i == 0 ? "lead" : "developer";
    m.strengths = "Knows the \"billing\" code; careful with migrations.";
    m.agent = "codex";
    m.model = "   ";
    out.push_back(std::move(m));
  }
  return out;
}

void BM_LoadRepo200Lines(benchmark::State& state) {
  kelvo::testing::TempDir dir;
  dir.write("kelvo.toml", sample_file());
  for (auto _ : state) {
    auto loaded = kelvo::config::load_repo(dir.path());
    if (!loaded.diagnostics.empty()) state.SkipWithError("the sample file has diagnostics");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadRepo200Lines)->Unit(benchmark::kMicrosecond);

void BM_SetTeam20Members(benchmark::State& state) {
  const std::string text = sample_file();
  const auto members = roster(20);
  for (auto _ : state) {
    auto out = kelvo::config::set_team(text, members);
    if (!out) state.SkipWithError("set_team failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SetTeam20Members)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
