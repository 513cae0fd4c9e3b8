// A session's worktree of 10,000 files with 10 of them changed:
// - a checkpoint, beside the same four git commands run by hand (a private
//   index read from HEAD, `add -A`, `write-tree`, `commit-tree`);
// - the changed-files list.
//
// Every iteration first changes the same 10 files to new content (not
// timed), so each checkpoint has something to record.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/session_world.h"
#include "core/runtime/task.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
// At most 15 fits change_files: it writes to folder i * 7, and i = 14 gives dir98 while i = 15
// would give dir105, which fill_repo never creates.
constexpr int kChanged = 10;

// Runs git directly in `dir` with `extra` set in its environment, the way
// the core runs it, and gives its trimmed standard output.
std::string run_git(const fs::path& dir, std::vector<std::string> args,
                    const std::vector<std::string>& extra = {}) {
  // The program name has to be in place before the pointers below are taken, because inserting
  // moves the strings they point into.
  args.insert(args.begin(), "git");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // These settings and `extra` come before the inherited variables, so a lookup that stops at the
  // first match finds them rather than an inherited value of the same name.
  std::vector<std::string> env_store = {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "GIT_OPTIONAL_LOCKS=0"};
  for (const auto& e : extra) env_store.push_back(e);
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  // Pointers are taken only once env_store has stopped growing, since a reallocation would leave
  // them dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The child writes its standard output into the pipe; standard error is not redirected and stays
  // the benchmark's own.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reading ends at end of file, which comes only because the parent has closed its own write end.
  // It also comes before waitpid, so that a child with more output than the pipe holds cannot
  // block forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // When the spawn failed there is no child and pid is unset, so this must return before waitpid.
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The 10,000 files of the repository.
void fill_repo(const fs::path& repo) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = repo / ("dir" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      // The folder and file numbers make every file's content different, so git stores a separate
      // blob for each.
      std::ofstream(folder / ("file" + std::to_string(f) + ".txt"))
          << "folder " << d << " file " << f << "\nsome more text on a second line\n";
    }
  }
}

// The session all benchmarks here work on. The constructor returns only once the session is
// running and its worktree already holds ten changed files.
struct World : bench::SessionWorld {
  types::Session session;
  int round = 0;

  World() : SessionWorld(fill_repo) {
    types::CreateSession req{.project_id = project.id, .prompt = "benchmark"};
    req.agent = "shell";
    session = runtime::block_on(rt, svc->creation->create(req, "", std::nullopt)).value();
    while (svc->sessions->get(session.id)->status != types::SessionStatus::running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    change_files();
  }

  // Gives the same 10 files new content.
  void change_files() {
    // The counter goes up before writing and is never reset, so no call repeats the content of an
    // earlier one, whichever benchmark made it.
    ++round;
    for (int i = 0; i < kChanged; ++i) {
      std::ofstream(fs::path(session.worktree_path) / ("dir" + std::to_string(i * 7)) / "file3.txt")
          << "changed in round " << round << "\n";
    }
  }
};

// Built on first use and kept until exit, because the library may call a benchmark function
// several times while it settles the iteration count, and each call would otherwise set up the
// 10,000 files again.
World& world() {
  static World w;
  return w;
}

void BM_Checkpoint(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.change_files();
    state.ResumeTiming();
    auto cp = runtime::block_on(w.rt, w.svc->checkpoints->checkpoint(w.session.id, "Manual checkpoint"));
    // Two failures are told apart: an empty `cp` carries an error, while a `cp` holding an empty
    // value means nothing was recorded.
    if (!cp || !*cp) {
      state.SkipWithError(cp ? "nothing to checkpoint" : cp.error().message().c_str());
      break;
    }
  }
}
// Wall-clock time is used because the main thread's CPU time would miss work done in other threads
// and in git processes.
BENCHMARK(BM_Checkpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameFourGitCommandsByHand(benchmark::State& state) {
  World& w = world();
  const fs::path wt = w.session.worktree_path;
  // A separate index file keeps these commands from touching the worktree's own index.
  const std::string index = "GIT_INDEX_FILE=" + (w.tmp / "by-hand.index").string();
  for (auto _ : state) {
    state.PauseTiming();
    w.change_files();
    fs::remove(w.tmp / "by-hand.index");
    state.ResumeTiming();
    run_git(wt, {"read-tree", "HEAD"}, {index});
    run_git(wt, {"add", "-A"}, {index});
    const std::string tree = run_git(wt, {"write-tree"}, {index});
    // commit-tree moves no ref, so HEAD is the same parent in every iteration. It also rejects an
    // empty tree id, so the one check below catches a failed write-tree too.
    const std::string commit = run_git(wt, {"commit-tree", tree, "-p", "HEAD", "-m", "by hand"});
    if (commit.empty()) {
      state.SkipWithError("git failed");
      break;
    }
  }
}
BENCHMARK(BM_SameFourGitCommandsByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both, interleaved in one loop so that the machine's load hits them alike:
// the reported time is the checkpoint's, `by_hand_ms` the four commands'
// and `ratio` the one over the other.
void BM_CheckpointBesideByHand(benchmark::State& state) {
  World& w = world();
  const fs::path wt = w.session.worktree_path;
  const std::string index = "GIT_INDEX_FILE=" + (w.tmp / "by-hand.index").string();
  using Clock = std::chrono::steady_clock;
  double checkpoint_s = 0, by_hand_s = 0;
  for (auto _ : state) {
    w.change_files();
    const auto t0 = Clock::now();
    auto cp = runtime::block_on(w.rt, w.svc->checkpoints->checkpoint(w.session.id, "Manual checkpoint"));
    const auto t1 = Clock::now();
    if (!cp || !*cp) {
      state.SkipWithError("no checkpoint taken");
      break;
    }
    // New content again, so that the git commands have ten unseen files to store, as the
    // checkpoint had, instead of finding them already recorded.
    w.change_files();
    fs::remove(w.tmp / "by-hand.index");
    // The clock restarts here, which leaves the rewriting and the index removal out of both
    // measurements.
    const auto t2 = Clock::now();
    run_git(wt, {"read-tree", "HEAD"}, {index});
    run_git(wt, {"add", "-A"}, {index});
    const std::string tree = run_git(wt, {"write-tree"}, {index});
    run_git(wt, {"commit-tree", tree, "-p", "HEAD", "-m", "by hand"});
    const auto t3 = Clock::now();
    const double c = std::chrono::duration<double>(t1 - t0).count();
    const double h = std::chrono::duration<double>(t3 - t2).count();
    checkpoint_s += c;
    by_hand_s += h;
    state.SetIterationTime(c);
  }
  // The sum is still zero when the first iteration failed. The ratio is that of the totals: 0.6 s
  // against 0.5 s over 10 iterations gives by_hand_ms 50 and ratio 1.2.
  if (by_hand_s > 0) {
    state.counters["by_hand_ms"] = benchmark::Counter(by_hand_s * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(checkpoint_s / by_hand_s);
  }
}
// The minimum of three seconds counts only the checkpoint time passed to SetIterationTime, so the
// whole run takes longer.
BENCHMARK(BM_CheckpointBesideByHand)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

// Nothing is rewritten in this loop: the World constructor has already changed the ten files, so
// this benchmark also works when run alone.
void BM_ChangedFiles(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto files = runtime::block_on(w.rt, w.svc->changes->changed_files(w.session.id));
    if (!files || files->size() != kChanged) {
      state.SkipWithError(files ? "unexpected list" : files.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ChangedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
