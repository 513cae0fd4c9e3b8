// Repository discovery over a generated home folder (4 code folders of 400
// folders of 10 subfolders each, 500 of the subfolders repositories),
// beside the bare baseline of a plain opendir/stat loop over the same two
// levels (every entry's metadata, and whether it holds a `.git`), in the
// same iteration so that the machine's load hits both alike. The reported
// time is the discovery's, `bare_ms` the loop's and `ratio` the one over
// the other; repetitions give its min, median and max. Warm cache: the
// tree is walked once before timing.
//
//   build/bench/onboarding/discover_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/paired.h"
#include "core/onboarding/discover.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr const char* kRoots[] = {"code", "src", "dev", "work"};
constexpr int kFolders = 400;
constexpr int kSubfolders = 10;
constexpr int kRepoEvery = 32;  // 16,000 subfolders: 500 repositories

struct Home {
  Home() {
    int n = 0;
    for (const char* root : kRoots) {
      for (int f = 0; f < kFolders; ++f) {
        for (int s = 0; s < kSubfolders; ++s, ++n) {
          const fs::path sub = dir.path() / root / ("folder-" + std::to_string(f)) / ("sub-" + std::to_string(s));
          if (n % kRepoEvery == 0) {
            fs::create_directories(sub / ".git");
            std::ofstream(sub / ".git/HEAD") << "ref: refs/heads/main\n";
            std::ofstream(sub / ".git/index");
          } else {
            fs::create_directories(sub);
          }
        }
      }
    }
  }
  testing::TempDir dir{"kelvo-discover-bench"};
};

bool stat_ok(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Two levels of opendir/readdir with a stat of every entry and of its
// `.git`; gives the number of entries that hold one.
std::size_t bare_loop(const fs::path& home) {
  std::size_t with_git = 0;
  struct stat st {};
  for (const char* root : kRoots) {
    const std::string root_path = (home / root).string();
    DIR* top = ::opendir(root_path.c_str());
    if (!top) continue;
    while (const dirent* e = ::readdir(top)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      const std::string child = root_path + "/" + e->d_name;
      if (!stat_ok(child, st) || !S_ISDIR(st.st_mode)) continue;
      if (stat_ok(child + "/.git", st)) {
        ++with_git;
        continue;
      }
      DIR* inner = ::opendir(child.c_str());
      if (!inner) continue;
      while (const dirent* g = ::readdir(inner)) {
        if (!std::strcmp(g->d_name, ".") || !std::strcmp(g->d_name, "..")) continue;
        const std::string grandchild = child + "/" + g->d_name;
        if (stat_ok(grandchild, st) && S_ISDIR(st.st_mode) && stat_ok(grandchild + "/.git", st)) ++with_git;
      }
      ::closedir(inner);
    }
    ::closedir(top);
  }
  return with_git;
}

void BM_DiscoverRepositories(benchmark::State& state) {
  Home home;
  const std::set<std::string, std::less<>> registered;
  const fs::path excluded = home.dir.path() / "data";
  if (bare_loop(home.dir.path()) != 500 ||
      discover::suggest_repos(home.dir.path(), registered, excluded, 1000).size() != 500) {
    state.SkipWithError("the tree came out wrong");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double discover_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto found = discover::suggest_repos(home.dir.path(), registered, excluded, discover::kMaxLimit);
    const auto t1 = Clock::now();
    auto entries = bare_loop(home.dir.path());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(entries);
    const double t = std::chrono::duration<double>(t1 - t0).count();
    discover_s += t;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(t);
  }
  bench::report_pair(state, discover_s, bare_s);
}
BENCHMARK(BM_DiscoverRepositories)->Apply(bench::paired);

}  // namespace

BENCHMARK_MAIN();
