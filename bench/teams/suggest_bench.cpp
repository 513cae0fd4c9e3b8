// The folder team suggestion on a generated three-level tree (20 folders of
// 20 folders of 50 files: 20,000 files), beside the bare baseline of a
// plain walk that lists the same folders and reads the metadata of every
// entry, in the same iteration so that the machine's load hits both alike.
// The tree has no kelvo.toml and no stack is detected, so the suggestion
// walks it all. The reported time is the suggestion's, `bare_ms` the
// walk's and `ratio` the one over the other; repetitions give its min,
// median and max.
//
//   build/bench/teams/suggest_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/support/paired.h"
#include "core/teams/suggest.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

// Documents, spreadsheets and a little code, named without any keyword.
const char* const kExtensions[] = {".md", ".txt", ".csv", ".py", ".png"};

struct Tree {
  Tree() {
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 20; ++b) {
        const fs::path folder = dir / ("part-" + std::to_string(a)) / ("chapter-" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < 50; ++f) std::ofstream(folder / ("page-" + std::to_string(f) + kExtensions[f % 5]));
      }
    }
  }
  testing::TempDir dir{"kelvo-suggest-bench"};
};

// Lists the project folder and two levels below it and reads the metadata
// (following links) of every entry; gives the number of entries.
std::size_t plain_walk(const fs::path& root) {
  std::size_t entries = 0;
  std::vector<std::pair<fs::path, int>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++entries;
      const fs::file_status status = fs::status(it->path(), ec);
      if (!ec && fs::is_directory(status) && depth < 2) pending.emplace_back(it->path(), depth + 1);
      ec.clear();
    }
  }
  return entries;
}

void BM_SuggestForFolder(benchmark::State& state) {
  Tree tree;
  if (plain_walk(tree.dir.path()) != 20 + 20 * 20 + 20 * 20 * 50) {
    state.SkipWithError("the tree came out wrong");
    return;
  }
  if (teams::suggest_team_for_project(tree.dir.path()).reason_key != "project.docs") {
    state.SkipWithError("the suggestion did not walk the tree");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double suggest_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto team = teams::suggest_team_for_project(tree.dir.path());
    const auto t1 = Clock::now();
    auto entries = plain_walk(tree.dir.path());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(team);
    benchmark::DoNotOptimize(entries);
    const double t = std::chrono::duration<double>(t1 - t0).count();
    suggest_s += t;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(t);
  }
  bench::report_pair(state, suggest_s, bare_s);
}
BENCHMARK(BM_SuggestForFolder)->Apply(bench::paired);

}  // namespace

BENCHMARK_MAIN();
