// A tool call through the stdio tools bridge, against the built kelvo-core
// with one shell session:
//
// - BM_ToolCallThroughBridge: 1,000 "tools/call" of session_info written to
//   one `kelvo-core mcp` process, each reply read before the next call;
//   beside it, in the same iteration, 1,000 POSTs of the same call straight
//   to the session's tool endpoint, each on a new connection with the same
//   HTTP client the bridge uses. The time is the bridge's; `ratio` is the
//   bridge's total over the direct one, and `bridge_median_us` /
//   `direct_median_us` the median single call of each side.
//
// Run: build/bench/tools/tools_bridge_bench
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/paired.h"
#include "core/net/http_client.h"
#include "core/process/process.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "e2e/support/run.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

// Reads the session's token straight from the core's database file. Any failure, or no matching
// row, leaves the result empty, which the fixture turns into an exception.
std::string read_token(const std::filesystem::path& db_file, const std::string& session_id) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The core is running and may hold a lock on the database, so a query waits up to 30 seconds
    // for it instead of failing at once.
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT hook_token FROM session WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // Closed even when opening failed, since SQLite usually hands out a handle in that case too.
  sqlite3_close(db);
  return out;
}

// A core with one shell session, made once per run.
struct BridgeFixture {
  // Declared before `core`, so it is destroyed after it: the core is gone before its folder is
  // removed.
  TempDir tmp;
  std::unique_ptr<Core> core;
  std::string hook_path;  // "/hooks/{token}"

  BridgeFixture() {
    auto root = make_repo(tmp / "repo");
    core = std::make_unique<Core>(tmp.path());
    auto http = core->http();
    auto p = http.post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
    if (p.status != 200) throw std::runtime_error("register: " + p.body);
    auto s = http.post("/api/v1/sessions", json::serialize(json::object{{"project_id", p.json().at("id")},
                                                                         {"prompt", "Bench"},
                                                                         {"agent", "shell"}}));
    if (s.status != 200) throw std::runtime_error("create: " + s.body);
    // The session must have been created by now, since its row is where the token comes from.
    const std::string token = read_token(core->data_dir() / "kelvo.db", std::string(s.json().at("id").as_string()));
    if (token.empty()) throw std::runtime_error("no hook token");
    hook_path = "/hooks/" + token;
  }

  // The library may enter the benchmark function several times (repetitions, for instance); the
  // static keeps one core and one session for them all. If the constructor throws, the next call
  // tries again.
  static BridgeFixture& get() {
    static BridgeFixture f;
    return f;
  }
};

// Reorders `v` and needs at least one value. For an even count it gives the upper of the two
// middle values: with 1,000 calls, the one at index 500 in sorted order.
double median_us(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_ToolCallThroughBridge(benchmark::State& state) {
  auto& f = BridgeFixture::get();
  runtime::Runtime rt{runtime::Runtime::Options{.io_threads = 1}};
  const std::string port = std::to_string(f.core->port());
  // The newline ends the message, as the exchange goes line by line. Every call can carry the same
  // id because its reply is read before the next call is written.
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"session_info"}})" "\n";

  process::Command cmd;
  cmd.program = KELVO_CORE_BIN;
  cmd.args = {"mcp"};
  cmd.env = {{"KELVO_HOOK_URL", "http://127.0.0.1:" + port + f.hook_path}};
  // Keeps a value inherited from the benchmark's own environment from reaching the bridge beside
  // the URL set above.
  cmd.env_remove = {"KELVO_HOOK_URL_FILE"};
  cmd.stdin_mode = process::Stdin::piped;

  double bridge_s = 0, direct_s = 0;
  std::vector<double> bridge_calls, direct_calls;
  // Carries an error out of the coroutine, so that the benchmark is skipped from the loop below
  // and not from inside it.
  std::string failure;
  for (auto _ : state) {
    double iteration_s = 0;
    // The lambda is called at once and its closure lives until the end of this statement, which
    // block_on holds open; the captured references therefore stay valid across every co_await.
    runtime::block_on(rt, [&]() -> runtime::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = process::Child::spawn(cmd, ex);
      if (!child) {
        failure = child.error().message();
        co_return;
      }
      // Taken after the spawn, so starting the process is not timed, though the first call still
      // waits for any start-up the child has left to do.
      auto t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        auto start = Clock::now();
        auto written = co_await child->write(line);
        auto reply = co_await child->read_line();
        // Checks go from outside in: the write, the read, whether there was a line at all, then
        // its text. A reply without a "content" key, such as a plain JSON-RPC error, counts as a
        // failure.
        if (!written || !reply || !*reply || (*reply)->find(R"("content")") == std::string::npos) {
          failure = "the bridge did not answer";
          co_return;
        }
        bridge_calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      iteration_s = std::chrono::duration<double>(Clock::now() - t0).count();
      bridge_s += iteration_s;
      // Ends the bridge's input and waits for the process to exit, outside both timed spans, so
      // that it no longer runs beside the direct calls.
      child->close_stdin();
      co_await child->wait();

      t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        // The span starts before the request is built, so the direct side's figure includes
        // filling in its fields.
        auto start = Clock::now();
        net::HttpRequest req;
        req.method = "POST";
        req.host = "127.0.0.1";
        req.port = port;
        req.target = f.hook_path + "/tools/session_info";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = "{}";
        req.timeout = std::chrono::seconds(120);
        req.status_then_body = true;
        auto answer = co_await net::http_request(std::move(req));
        if (!answer || answer->status != 200) {
          failure = "the core did not answer";
          co_return;
        }
        direct_calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      direct_s += std::chrono::duration<double>(Clock::now() - t0).count();
    }());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    // Only the bridge's half is reported as the iteration's time; the direct half reaches the
    // results through the pair below.
    state.SetIterationTime(iteration_s);
  }
  bench::report_pair(state, bridge_s, direct_s);
  // Both vectors hold the calls of all iterations of this run, so each median is over 1,000 values
  // per iteration.
  const double bridge_median = median_us(bridge_calls), direct_median = median_us(direct_calls);
  state.counters["bridge_median_us"] = bridge_median;
  state.counters["direct_median_us"] = direct_median;
  state.counters["median_ratio"] = bridge_median / direct_median;
}
BENCHMARK(BM_ToolCallThroughBridge)->Apply(bench::paired);

}  // namespace
}  // namespace kelvo::e2e

BENCHMARK_MAIN();
