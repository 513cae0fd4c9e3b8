// The start of a Codex chat turn, from the message to the fake `codex
// exec`'s first log record, in a session whose transcript holds 5,000
// items (each turn reads it to decide whether to resume the thread).
//
// Beside it, in the same iteration so that the machine's load hits both
// alike, the bare baseline: the same fake spawned with the same program,
// arguments, folder and session variables (read back from the turn's own
// log record) to the same record. Both are seen by the same poll of the
// log file, and run in alternating order. Each process is stopped (the
// turn by the core's kill, the baseline's group directly) and waited for
// before the next one starts.
//
// The reported time is the turn's; `spawn_ms` is the baseline's and
// `ratio` the one over the other.
//
//   build/bench/chat/chat_bench --benchmark_filter=CodexTurn
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "bench/support/session_world.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/db/db.h"
#include "core/process/process.h"
#include "core/runtime/task.h"
#include "core/sessions/sessions.h"
#include "json/codec.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "01BENCHCODEXTURN0000000000";
constexpr int kStoredItems = 5000;

// Set before the services start: the fake Codex and its log.
struct FakeCodex {
  explicit FakeCodex(const fs::path& log) {
    setenv("KELVO_CODEX_BIN", (fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "codex").c_str(), 1);
    setenv("FAKE_AGENT_LOG", log.c_str(), 1);
  }
};

struct CodexWorld {
  testing::TempDir logs;
  FakeCodex fake{logs.path() / "agents.log"};
  bench::SessionWorld w{[](const fs::path& repo) { std::ofstream(repo / "README.md") << "# Shop\n"; }};

  CodexWorld() {
    auto conn = w.db->lock();
    (void)conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at) VALUES (?1, ?2, 'A chat', 's', 'codex', 'chat', "
        "'kelvo/b', 'main', ?3, 'idle', ?1, 0, 0)",
        {db::Value(kSession), db::Value(w.project.id), db::Value(w.repo.string())});
    auto tx = conn->transaction();
    for (int i = 1; i <= kStoredItems; ++i) {
      const types::ChatItem item{i, 0, types::TextBody{"A stored reply of some length, number " + std::to_string(i), false}};
      (void)conn->execute("INSERT INTO chat_item(session_id, seq, item_json, created_at) VALUES (?1,?2,?3,0)",
                          {db::Value(kSession), db::Value(std::int64_t{i}), db::Value(json::to_string(item))});
    }
    if (tx) (void)tx->commit();
  }
};

// The next `start` record of the log after `offset`, waited for by polling;
// moves `offset` past it. Null after a minute.
bj::value next_start(const fs::path& log, std::uintmax_t& offset) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::ifstream in(log, std::ios::binary);
    if (in) {
      in.seekg(static_cast<std::streamoff>(offset));
      std::string line;
      std::uintmax_t at = offset;
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written
        at += line.size() + 1;
        if (line.find("\"event\": \"start\"") != std::string::npos) {
          offset = at;
          return bj::parse(line);
        }
        offset = at;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return nullptr;
}

bool wait_idle(sessions::Sessions& core) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    auto row = core.load(kSession);
    if (row && row->session.status == types::SessionStatus::idle) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void BM_CodexTurnStart(benchmark::State& state) {
  CodexWorld world;
  bench::SessionWorld& w = world.w;
  const fs::path log = world.logs.path() / "agents.log";
  std::uintmax_t offset = 0;
  double turn_s = 0, spawn_s = 0;
  std::optional<bj::value> record;  // the first turn's start: what the bare spawn repeats
  std::string failure;

  // One turn to its fake's start; then stopped and waited for.
  const auto turn = [&]() -> double {
    const auto t0 = Clock::now();
    auto started = runtime::block_on(w.rt, w.svc->chat->codex_turn(kSession, "hang"));
    if (!started) {
      failure = "the turn did not start: " + started.error().message();
      return 0;
    }
    bj::value seen = next_start(log, offset);
    const auto t1 = Clock::now();
    if (auto proc = w.svc->chat->chat_proc(kSession)) proc->kill();
    if (seen.is_null()) failure = "the fake never logged its start";
    if (!wait_idle(*w.svc->sessions)) failure = "the stopped turn never ended";
    if (!record) record = std::move(seen);
    return std::chrono::duration<double>(t1 - t0).count();
  };
  // The same program, arguments, folder and session variables, bare.
  const auto bare = [&]() -> double {
    process::Command cmd;
    cmd.program = std::getenv("KELVO_CODEX_BIN");
    for (const auto& a : record->at("argv").as_array()) cmd.args.emplace_back(a.as_string());
    cmd.cwd = std::string(record->at("cwd").as_string());
    for (const auto& [name, value] : record->at("env").as_object()) {
      cmd.env.emplace_back(std::string(name), std::string(value.as_string()));
    }
    const auto t0 = Clock::now();
    auto child = process::Child::spawn(cmd, w.rt.io().get_executor());
    if (!child) {
      failure = "cannot spawn the fake";
      return 0;
    }
    const bj::value seen = next_start(log, offset);
    const auto t1 = Clock::now();
    child->kill();
    (void)runtime::block_on(w.rt, child->wait());
    if (seen.is_null()) failure = "the bare fake never logged its start";
    return std::chrono::duration<double>(t1 - t0).count();
  };

  // Taken in turns, first one then the other, so that neither always runs
  // in the wake of the other's stop.
  bool turn_first = true;
  for (auto _ : state) {
    double t = 0, b = 0;
    if (turn_first || !record) {
      t = turn();
      if (failure.empty()) b = bare();
    } else {
      b = bare();
      if (failure.empty()) t = turn();
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    turn_first = !turn_first;
    turn_s += t;
    spawn_s += b;
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  if (spawn_s > 0) {
    state.counters["spawn_ms"] = benchmark::Counter(spawn_s * 1e3 / n);
    state.counters["ratio"] = benchmark::Counter(turn_s / spawn_s);
  }
}
BENCHMARK(BM_CodexTurnStart)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

}  // namespace
