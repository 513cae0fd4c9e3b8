// Benchmarks of the two WebSockets, in process, against Beast clients:
//   BM_EventFanout:    events per second delivered to each of 50 clients of
//                      /ws/events, in batches the channel holds whole (so no
//                      client may lose one: any resync is counted).
//   BM_TerminalOutput: bytes per second of a process's output through
//                      /ws/pty to one client.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "bench/http/ws_bench_client.h"
#include "core/api/events_ws/socket.h"
#include "core/api/pty_ws/socket.h"
#include "core/events/event_bus.h"
#include "core/pty/supervisor.h"
#include "core/runtime/runtime.h"
#include "core/server/server.h"

namespace kelvo::bench {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, run by `rt`.
std::unique_ptr<server::Server> serve(runtime::Runtime& rt, server::Service service) {
  boost::asio::ip::tcp::acceptor acceptor(rt.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto srv = std::make_unique<server::Server>(std::move(acceptor), std::move(service));
  srv->start();
  return srv;
}

void BM_EventFanout(benchmark::State& state) {
  const int kClients = static_cast<int>(state.range(0));
  constexpr int kBatch = 1000;  // under the channel's 1024
  runtime::Runtime rt;
  auto bus = std::make_shared<events::EventBus>();
  server::Router<std::shared_ptr<events::EventBus>> r;
  r.route("/ws/events", {{server::Method::Get,
                          [](std::shared_ptr<events::EventBus> b,
                             server::Request& req) -> boost::asio::awaitable<server::Response> {
                            co_return api::events_ws::upgrade(req, b, types::HelloEvent{"01BENCH", "0.2.4"});
                          },
                          std::nullopt}});
  auto srv = serve(rt, r.with_state(bus));
  ClientPool pool(4);
  std::vector<ClientStats*> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(&pool.connect(srv->port(), "/ws/events", ""));
  // Subscribed once hello has arrived.
  for (auto* c : clients) {
    while (c->frames.load() == 0) std::this_thread::sleep_for(1ms);
  }
  const std::string message = "session 01J0000000000000000000000 is running: compiling the project";
  std::uint64_t published = 0;
  for (auto _ : state) {
    std::uint64_t last = 0;
    for (int i = 0; i < kBatch; ++i) last = bus->publish(types::LogEvent{"info", message});
    published += kBatch;
    // Polled gently: a spinning waiter would take a core from the server.
    for (auto* c : clients) {
      while (c->last_seq.load(std::memory_order_acquire) < last) std::this_thread::sleep_for(50us);
    }
  }
  std::uint64_t resyncs = 0;
  for (auto* c : clients) resyncs += c->resyncs.load();
  state.counters["events_per_s_per_client"] =
      benchmark::Counter(static_cast<double>(published), benchmark::Counter::kIsRate);
  state.counters["frames_per_s_total"] =
      benchmark::Counter(static_cast<double>(published) * kClients, benchmark::Counter::kIsRate);
  state.counters["resyncs"] = static_cast<double>(resyncs);
  srv->abort();
}
BENCHMARK(BM_EventFanout)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_TerminalOutput(benchmark::State& state) {
  const std::uint64_t kBytes = 256ull << 20;
  runtime::Runtime rt;
  auto sup = std::make_shared<pty::Supervisor>();
  server::Router<std::shared_ptr<pty::Supervisor>> r;
  r.route("/ws/pty/{id}", {{server::Method::Get,
                            [](std::shared_ptr<pty::Supervisor> s,
                               server::Request& req) -> boost::asio::awaitable<server::Response> {
                              co_return api::pty_ws::upgrade(req, *s);
                            },
                            std::nullopt}});
  auto srv = serve(rt, r.with_state(sup));
  std::uint64_t received = 0, produced = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pty::PtyCommand cmd;
    cmd.program = "/bin/sh";
    // Waits for a line, then writes zeros as fast as the terminal takes them.
    cmd.args = {"-c", "read go; stty -echo; exec head -c " + std::to_string(kBytes) + " /dev/zero"};
    cmd.cwd = "/";
    auto proc = sup->spawn("terminal", cmd, std::nullopt);
    if (!proc) {
      state.SkipWithError(proc.error().message().c_str());
      break;
    }
    ClientPool pool(1);
    ClientStats& c = pool.connect(srv->port(), "/ws/pty/" + (*proc)->id(), "");
    pool.wait_open();
    // Typed input would be echoed; the trigger comes from the side instead.
    (void)(*proc)->write("go\n");
    state.ResumeTiming();
    auto start_bytes = c.bytes.load();
    while (c.bytes.load() - start_bytes < kBytes) {
      if ((*proc)->exit_code()) {
        // Exited: wait until the client stops receiving (output lost to
        // the lag rule never arrives).
        auto before = c.bytes.load();
        std::this_thread::sleep_for(200ms);
        if (c.bytes.load() == before) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    received += c.bytes.load() - start_bytes;
    frames += c.frames.load();
    produced += kBytes;
    state.PauseTiming();
    (*proc)->kill();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
  state.counters["bytes_per_frame"] = frames ? static_cast<double>(received) / static_cast<double>(frames) : 0;
  state.counters["lost_fraction"] = produced ? 1.0 - static_cast<double>(received) / static_cast<double>(produced) : 0;
  srv->abort();
}
BENCHMARK(BM_TerminalOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace kelvo::bench

BENCHMARK_MAIN();
