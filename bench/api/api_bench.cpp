// The API under load, against the built kelvo-core:
//
// - BM_SessionListWrk: GET /api/v1/sessions with 1,000 stored sessions,
//   driven by wrk (2 threads, 16 connections, 10 s); reports requests/s.
//   The web UI refetches this list on every event, so it must stay cheap.
// - BM_SessionListOne: the same request, one at a time from one client.
// - BM_Memory50Shells: resident memory of the core with 50 live shell
//   sessions, each with its agent running in a pseudo-terminal; per added
//   session against the same 50 shells held bare (forkpty and their
//   terminals' descriptors, by this process) in the same run. `ratio` is
//   the core's growth per session over the bare holder's.
//
// Run: build/bench/api/api_bench (wrk must be on the PATH for the first).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/json.hpp>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "e2e/support/run.h"
#include "testing/support/temp_dir.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error("sqlite: " + m);
  }
}

// Writes `count` idle terminal sessions of `project_id` straight into the
// stopped core's database, as creation would have left them.
void seed_sessions(const fs::path& db_file, const std::string& project_id, const fs::path& worktrees, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + db_file.string());
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO session(id, project_id, owner_ref, title, slug, prompt, agent, model, branch, "
                     "base_ref, base_commit, worktree_path, status, hook_token, created_at, updated_at, mode, "
                     "permission_mode, ports_json) VALUES (?1, ?2, '', ?3, ?4, ?5, 'shell', NULL, ?6, 'main', NULL, "
                     "?7, 'idle', ?8, ?9, ?9, 'terminal', 'acceptEdits', ?10)",
                     -1, &st, nullptr);
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "01JBENCH%018d", i);
    const std::string slug = "fix-the-thing-number-" + std::to_string(i);
    const std::string title = "Fix the thing number " + std::to_string(i);
    char token[80];
    std::snprintf(token, sizeof token, "%064d", i);
    std::string ports = "[";
    for (int p = 0; p < 10; ++p) ports += (p ? "," : "") + std::to_string(40000 + i * 10 + p);
    ports += "]";
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, project_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, slug.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, ("Please " + title + " and add a test for it").c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, ("kelvo/" + slug).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, (worktrees / slug).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, token, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 9, 1'700'000'000'000LL + i);
    sqlite3_bind_text(st, 10, ports.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// A core with one project and 1,000 stored sessions, made once per run.
struct ListFixture {
  TempDir tmp;
  std::unique_ptr<Core> core;

  ListFixture() {
    auto root = make_repo(tmp / "repo");
    std::string project_id;
    {
      Core first(tmp.path());
      auto r = first.http().post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
      if (r.status != 200) throw std::runtime_error("register: " + r.body);
      project_id = std::string(r.json().at("id").as_string());
      first.stop();
    }
    seed_sessions(tmp / "data" / "kelvo.db", project_id, tmp / "data" / "worktrees", 1000);
    core = std::make_unique<Core>(tmp.path());
    auto check = core->http().get("/api/v1/sessions");
    if (check.status != 200 || check.json().as_array().size() != 1000) {
      throw std::runtime_error("the seeded list did not come back: " + std::to_string(check.status));
    }
  }

  static ListFixture& get() {
    static ListFixture f;
    return f;
  }
};

void BM_SessionListWrk(benchmark::State& state) {
  auto& f = ListFixture::get();
  const std::string url = "http://127.0.0.1:" + std::to_string(f.core->port()) + "/api/v1/sessions";
  double rps = 0;
  std::string out;
  for (auto _ : state) {
    auto r = run({"wrk", "-t2", "-c16", "-d10s", "--latency", "-H", "Authorization: Bearer " + f.core->token(), url},
                 f.tmp.path());
    out = r.out;
    auto at = out.find("Requests/sec:");
    if (r.exit_code != 0 || at == std::string::npos) {
      state.SkipWithError(("wrk failed: " + out).c_str());
      return;
    }
    rps = std::stod(out.substr(at + 13));
  }
  state.counters["requests_per_s"] = rps;
  std::fprintf(stderr, "%s\n", out.c_str());
}
BENCHMARK(BM_SessionListWrk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SessionListOne(benchmark::State& state) {
  auto& f = ListFixture::get();
  auto http = f.core->http();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = http.get("/api/v1/sessions");
    bytes = r.body.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionListOne)->Unit(benchmark::kMillisecond);

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The bare baseline: `count` shells, each in a pseudo-terminal this
// process opens with forkpty, held until each has shown its prompt (its
// output read as it comes). Gives this process's resident growth in KB
// while it holds them all; they are ended before it returns.
double bare_shells_kb(int count, const std::string& shell) {
  const long before = rss_kb(static_cast<int>(::getpid()));
  std::vector<pollfd> masters;
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 32;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
      ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    masters.push_back({master, POLLIN, 0});
    pids.push_back(pid);
  }
  std::vector<bool> shown(masters.size(), false);
  char buf[4096];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::count(shown.begin(), shown.end(), true) < count) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("a bare shell showed no prompt");
    ::poll(masters.data(), masters.size(), 1000);
    for (std::size_t i = 0; i < masters.size(); ++i) {
      if (masters[i].revents & POLLIN && ::read(masters[i].fd, buf, sizeof buf) > 0) shown[i] = true;
    }
  }
  const long after = rss_kb(static_cast<int>(::getpid()));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    ::kill(pids[i], SIGKILL);
    ::close(masters[i].fd);
    ::waitpid(pids[i], nullptr, 0);
  }
  return static_cast<double>(after - before);
}

void BM_Memory50Shells(benchmark::State& state) {
  constexpr int kShells = 50;
  for (auto _ : state) {
    // The same program the core's shell sessions run (its SHELL is /bin/sh).
    const double bare_kb = bare_shells_kb(kShells, "/bin/sh") / kShells;
    TempDir tmp;
    auto root = make_repo(tmp / "repo");
    Core core(tmp.path());
    auto http = core.http();
    auto p = http.post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
    const std::string project_id(p.json().at("id").as_string());
    const int pid = static_cast<int>(json::parse(read_file(core.data_dir() / "core.json")).at("pid").as_int64());
    const long before = rss_kb(pid);
    for (int i = 0; i < kShells; ++i) {
      auto r = http.post("/api/v1/sessions",
                         json::serialize(json::object{{"project_id", project_id},
                                                      {"prompt", "Shell number " + std::to_string(i)},
                                                      {"agent", "shell"}}));
      if (r.status != 200) {
        state.SkipWithError(("create: " + r.body).c_str());
        return;
      }
    }
    bool up = eventually(
        [&] {
          // A quiet shell soon counts as idle: what matters is that its
          // agent process runs.
          int live = 0;
          for (const auto& s : http.get("/api/v1/sessions").array()) {
            for (const auto& proc : s.at("processes").as_array()) {
              live += proc.at("kind") == "agent" && proc.at("status") == "running";
            }
          }
          return live == kShells;
        },
        std::chrono::seconds(120));
    if (!up) {
      state.SkipWithError("not every session reached running");
      return;
    }
    const long after = rss_kb(pid);
    const double kb = static_cast<double>(after - before) / kShells;
    state.counters["rss_mb_idle_core"] = before / 1024.0;
    state.counters["rss_mb_50_shells"] = after / 1024.0;
    state.counters["kb_per_session"] = kb;
    state.counters["bare_kb_per_session"] = bare_kb;
    state.counters["difference_kb"] = kb - bare_kb;
    // A bare holder may grow by less than a page in all: its figure is
    // counted as one page at least, so that the ratio stays finite.
    state.counters["ratio"] = kb / std::max(bare_kb, 4.0 / kShells);
  }
}
BENCHMARK(BM_Memory50Shells)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
}  // namespace kelvo::e2e

BENCHMARK_MAIN();
