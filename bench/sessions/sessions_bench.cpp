// Session creation: the time until the stored `setting_up` answer with 500
// sessions already stored, and the time from creation to a running shell
// agent beside a bare `git worktree add` of the same repository. Session
// listing, the encoded list clients get: 1,000 live sessions, with nothing
// changed between listings and with one write before each.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/session_world.h"
#include "core/ports/ports.h"
#include "core/pty/proc.h"
#include "core/runtime/task.h"
#include "json/codec.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

// Runs git directly (no shell in between) and waits for it.
int run_git(std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "git", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A repository of 200 files, with `toml` as its kelvo.toml when given.
struct World : bench::SessionWorld {
  explicit World(const std::string& toml)
      : SessionWorld([&](const fs::path& repo) {
          for (int i = 0; i < 200; ++i) std::ofstream(repo / ("file" + std::to_string(i) + ".txt")) << i << "\n";
          if (!toml.empty()) std::ofstream(repo / "kelvo.toml") << toml;
        }) {}

  // Removes a created session again (its setup may still be finishing).
  void forget(const std::string& id) {
    (void)ports::release(*db, id);
    auto conn = db->lock();
    (void)conn->execute("DELETE FROM session_event WHERE session_id = ?1", {db::Value(id)});
    (void)conn->execute("DELETE FROM session WHERE id = ?1", {db::Value(id)});
  }

  types::CreateSession request(int n) {
    types::CreateSession req{.project_id = project.id, .prompt = "benchmark session " + std::to_string(n)};
    req.agent = "shell";
    return req;
  }
};

void BM_CreateWith500Stored(benchmark::State& state) {
  // One port per session, and setup that stops at once (a file stands where
  // the worktrees folder belongs), so that only creation itself is timed.
  World w("[ports]\nextra = 0\n");
  std::ofstream(w.data / "worktrees") << "no worktrees here";
  {
    auto conn = w.db->lock();
    for (int i = 0; i < 500; ++i) {
      const std::string id = "01BENCHSTORED" + std::string(13 - std::to_string(i).size(), '0') + std::to_string(i);
      (void)conn->execute(
          "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
          "status, hook_token, created_at, updated_at) VALUES (?1, ?2, 't', 's', 'shell', 'terminal', 'b', "
          "'main', '/w', 'idle', ?1, 0, 0)",
          {db::Value(id), db::Value(w.project.id)});
    }
  }
  int n = 0;
  for (auto _ : state) {
    auto s = runtime::block_on(w.rt, w.svc->creation->create(w.request(n++), "", std::nullopt));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    // Back to 500 stored sessions.
    state.PauseTiming();
    w.forget(s->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateWith500Stored)->Unit(benchmark::kMillisecond)->Iterations(300);

// Waits for the session to reach `running` through the event bus.
bool wait_running(World& w, events::Subscription& sub, const std::string& id) {
  for (;;) {
    auto r = runtime::block_on(w.rt, sub.receiver.recv());
    if (r.index() != 0) return false;
    const auto* u = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event);
    if (u == nullptr || u->session.id != id) continue;
    if (u->session.status == types::SessionStatus::running) return true;
    if (u->session.status == types::SessionStatus::error) return false;
  }
}

void BM_CreateToRunningShell(benchmark::State& state) {
  World w("");
  int n = 0;
  for (auto _ : state) {
    auto sub = w.bus->subscribe_since(std::nullopt);
    auto s = runtime::block_on(w.rt, w.svc->creation->create(w.request(n++), "", std::nullopt));
    if (!s) {
      static std::string message;
      message = s.error().message() + " at " + std::to_string(n);
      state.SkipWithError(message.c_str());
      break;
    }
    if (!wait_running(w, sub, s->id)) {
      state.SkipWithError("the agent did not start");
      break;
    }
    state.PauseTiming();
    if (auto agent = w.svc->sessions->procs().agent(s->id)) agent->kill();
    (void)ports::release(*w.db, s->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateToRunningShell)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BareWorktreeAdd(benchmark::State& state) {
  World w("");
  int n = 0;
  for (auto _ : state) {
    const std::string path = (w.tmp / "bare" / std::to_string(n)).string();
    if (run_git({"-C", w.repo.string(), "worktree", "add", "--no-track", "-b", "bare-" + std::to_string(n++),
                 path, "main"}) != 0) {
      state.SkipWithError("git worktree add failed");
    }
  }
}
BENCHMARK(BM_BareWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(200);

// The listing the web UI asks for after every event: 1,000 live sessions of
// a project whose approved configuration has a setup script and services.
struct ListWorld : World {
  ListWorld()
      : World("[setup]\nscript = \"make\"\n[run.web]\ncmd = \"serve\"\nurl = \"http://localhost:$KELVO_PORT\"\n"
              "[env]\nMODE = \"dev\"\n") {
    auto trust = svc->trust->config_trust(project.id).value();
    (void)svc->trust->approve_config(project.id, *trust.hash);
    auto conn = db->lock();
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "01BENCHLISTED" + std::string(13 - std::to_string(i).size(), '0') + std::to_string(i);
      (void)conn->execute(
          "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
          "status, hook_token, created_at, updated_at, ports_json) VALUES (?1, ?2, 'A session title', 's', "
          "'shell', 'terminal', 'kelvo/b', 'main', '/w', 'idle', ?1, 0, ?3, '[41000,41001,41002]')",
          {db::Value(id), db::Value(project.id), db::Value(i)});
    }
  }
};

// Whether the listing clients get holds the 1,000 sessions (read back once,
// outside the timed loop).
bool lists_all(ListWorld& w) {
  auto body = w.svc->sessions->list_body(false);
  if (!body) return false;
  auto list = json::read<std::vector<types::Session>>(std::string_view((*body)->data(), (*body)->size()));
  return list && list->size() == 1000;
}

// Listing again and again while nothing changes in between.
void BM_List1000(benchmark::State& state) {
  ListWorld w;
  if (!lists_all(w)) state.SkipWithError("listing failed");
  for (auto _ : state) {
    auto body = w.svc->sessions->list_body(false);
    if (!body) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same with one session changed before each listing, so that every
// listing reads all rows again.
void BM_List1000AfterAWrite(benchmark::State& state) {
  ListWorld w;
  if (!lists_all(w)) state.SkipWithError("listing failed");
  std::int64_t n = 0;
  for (auto _ : state) {
    {
      auto conn = w.db->lock();
      (void)conn->execute("UPDATE session SET unread = ?1 WHERE id = '01BENCHLISTED0000000000000'",
                          {db::Value(++n % 2)});
    }
    auto body = w.svc->sessions->list_body(false);
    if (!body) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_List1000AfterAWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
