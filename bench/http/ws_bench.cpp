// The two WebSockets in process, each beside a bare baseline measured just
// before and just after it in the same iteration with the same clients, so
// that whatever else the machine does hits both alike. `ratio` is the
// core's rate over the baseline's (1 is as fast as bare; higher is better);
// the reported time is the core's. Repetitions give the ratio's min, median
// and max.
//
//   BM_EventFanout:    events to 50 /ws/events clients, published on the
//                      bus in batches the channel holds whole (so a client
//                      that keeps up never misses one: `resyncs` must be 0),
//                      against a bare Beast server writing a frame of the
//                      same size to 50 clients as fast as they take it.
//                      Figure: frames delivered per second, over all clients.
//   BM_RecordFanout:   the same with a session's record as the event (what
//                      a status change or rename publishes), the bare frame
//                      its envelope's text.
//   BM_TerminalOutput: a child's 128 MiB of output (cat of a text file, or
//                      base64) through /ws/pty to 1 or 10 clients of one
//                      terminal, against what a user would run instead: a
//                      bare broadcaster (bench/support/bare_pty_ws.h) that
//                      forkpty's the same child and sends every chunk it
//                      reads to the same clients. Figures: bytes per second
//                      (of the client that got fewest), and `received_min`,
//                      the least fraction of the output any of the core's
//                      clients got (1 when nothing is lost).
//                      `read_floor_bytes_per_s` is the terminal read alone,
//                      sent nowhere: a floor for scale, not a baseline.
//                      (What an agent's screen beside the terminal costs
//                      the server: bench/pty/terminals_health_bench.cpp,
//                      with the core's own watch.)
//   BM_TerminalOutputBesideStalledClients: the same with 1 or 5 more
//                      clients on each side that open their socket and
//                      never read (frozen browser tabs). The figures are
//                      those of the reading clients: what stalled clients
//                      cost the others. The bare broadcaster keeps
//                      everything for them (each one's queue grows by the
//                      whole output).
//   BM_TerminalOutputVsTmux: the same against tmux with control-mode
//                      clients (see there for what compares); skipped when
//                      tmux is not installed.
//   BM_ShellSessionOutput: the same child typed into a shell session of
//                      the built kelvo-core, to 1 client of its /api/v1/ws/pty
//                      (with the token), against the bare broadcaster: the
//                      whole core as a user meets it, with what it keeps
//                      beside a live session (log, screen watch, turn).
//
// The clients are `ws_bench_peer` processes (ws_peers.h), several
// connections each. That they are not the limit shows in `client_cpu`: the
// largest share of one core any client process used while measured (well
// under 1: it waited for frames most of the time). Setting
// KELVO_BENCH_PEERS=<n> runs the figures with n client processes instead,
// e.g. twice as many, which must give the same baseline.
//
//   build/bench/http/http_ws_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <atomic>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/http/ws_peers.h"
#include "bench/support/bare_pty.h"
#include "bench/support/bare_pty_ws.h"
#include "bench/support/sample_session.h"
#include "core/api/events_ws/socket.h"
#include "core/api/pty_ws/socket.h"
#include "core/events/event_bus.h"
#include "core/process/process.h"
#include "core/pty/supervisor.h"
#include "core/runtime/runtime.h"
#include "core/server/server.h"
#include "core/time/clock.h"
#include "json/codec.h"
#include "testing/support/temp_dir.h"
#ifdef KELVO_BENCH_WITH_CORE
#include "e2e/support/client.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "testing/support/eventually.h"
#endif

namespace kelvo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The registration of these benchmarks: fixed iterations (each one sets up
// servers and client processes, so none is run just to estimate a count),
// manual time, repetitions for min, median and max.
void same_run(benchmark::internal::Benchmark* b, int iterations, int repetitions) {
  b->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(iterations)
      ->Repetitions(repetitions)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// Runs `body`; a failure to set up (a client that cannot connect, a child
// that never starts) fails the benchmark with its reason.
void guarded(benchmark::State& state, void (*body)(benchmark::State&)) {
  try {
    body(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A server on a free loopback port, run by `rt` as the core runs its own:
// connections on the runtime's one-thread contexts.
std::unique_ptr<server::Server> serve(runtime::Runtime& rt, server::Service service) {
  asio::ip::tcp::acceptor acceptor(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  server::ServerOptions options;
  options.connection_executor = [&rt] { return rt.connection_executor(); };
  auto srv = std::make_unique<server::Server>(std::move(acceptor), std::move(service), std::move(options));
  srv->start();
  return srv;
}

// The baseline for events: a bare Beast server on a free loopback port that
// accepts WebSockets on any path and, when told, writes one fixed text frame
// a number of times to every client, one write per frame, each connection on
// a strand of its own over as many threads as the core's runtime has.
class BareWsServer {
 public:
  explicit BareWsServer(unsigned threads) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareWsServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

  // Starts writing `frame` `count` times to every client; returns at once.
  void write_all(std::shared_ptr<const std::string> frame, int count) {
    std::lock_guard lock(mutex_);
    for (auto& ws : conns_) asio::co_spawn(ws->get_executor(), write_frames(ws, frame, count), asio::detached);
  }

 private:
  using Ws = websocket::stream<beast::tcp_stream>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto strand = asio::make_strand(io_);
      auto socket = co_await acceptor_.async_accept(strand, asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto ws = std::make_shared<Ws>(std::move(socket));
      asio::co_spawn(ws->get_executor(), handshake(ws), asio::detached);
    }
  }

  asio::awaitable<void> handshake(std::shared_ptr<Ws> ws) {
    co_await ws->async_accept(asio::use_awaitable);
    ws->text(true);
    std::lock_guard lock(mutex_);
    conns_.push_back(std::move(ws));
  }

  static asio::awaitable<void> write_frames(std::shared_ptr<Ws> ws, std::shared_ptr<const std::string> frame,
                                            int count) {
    for (int i = 0; i < count; ++i) {
      auto bytes = asio::buffer(*frame);
      co_await ws->async_write(bytes, asio::use_awaitable);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Ws>> conns_;  // guarded by mutex_
};

// A log line whose envelope is as long as a typical `session_updated` one.
types::LogEvent sized_event(std::size_t frame_bytes) {
  types::LogEvent e{"info", ""};
  const std::size_t empty = json::to_string(types::EventEnvelope{100000, now_ms(), e}).size();
  std::string msg = "session 01J0000000000000000000000 is running: ";
  while (msg.size() + empty < frame_bytes) msg += "compiling src/module.cpp; ";
  msg.resize(frame_bytes - empty);
  e.message = std::move(msg);
  return e;
}

// `event` published to `state.range(0)` clients.
void event_fanout(benchmark::State& state, const types::Event& event) {
  const int kClients = static_cast<int>(state.range(0));
  // Events per client and iteration.
  constexpr int kEvents = 4000;
  // Envelopes in flight (published, not yet seen by the slowest client): at
  // most this, well under the 1024 the channel holds for a subscriber, so a
  // client that reads is never skipped ahead.
  constexpr std::uint64_t kWindow = 768;
  constexpr int kBatch = 128;
  runtime::Runtime rt(runtime::Runtime::Options{.connection_contexts = true});
  auto bus = std::make_shared<events::EventBus>();
  server::Router<std::shared_ptr<events::EventBus>> r;
  r.route("/ws/events", {{server::Method::Get,
                          [](std::shared_ptr<events::EventBus> b,
                             server::Request& req) -> asio::awaitable<server::Response> {
                            co_return api::events_ws::upgrade(req, b, types::HelloEvent{"01BENCH", "0.2.4"});
                          },
                          std::nullopt}});
  auto srv = serve(rt, r.with_state(bus));
  BareWsServer bare(rt.io_threads());

  // The bare frame is an envelope of the same event, byte for byte as long.
  auto frame = std::make_shared<const std::string>(json::to_string(types::EventEnvelope{100000, now_ms(), event}));

  const int processes = peer_processes(10, kClients);
  Peers kelvo_peers(srv->port(), "/ws/events", kClients, processes);
  Peers bare_peers(bare.port(), "/", kClients, processes);
  // Subscribed once hello has arrived; the bare server holds every client.
  while (kelvo_peers.counts().frames_min == 0) std::this_thread::sleep_for(1ms);
  while (bare.connections() < static_cast<std::size_t>(kClients)) std::this_thread::sleep_for(1ms);

  double kelvo_s = 0, bare_s = 0, client_cpu = 0;
  std::uint64_t kelvo_frames = 0, bare_frames = 0;
  // The baseline: the same number of frames to each client.
  auto bare_round = [&] {
    const auto start = bare_peers.counts();
    const auto t0 = Clock::now();
    bare.write_all(frame, kEvents);
    auto now = start;
    while (now.frames_min < start.frames_min + kEvents) {
      // Asked gently: every question wakes every client process.
      std::this_thread::sleep_for(1ms);
      now = bare_peers.counts();
    }
    bare_s += seconds(now.at - t0);
    bare_frames += now.frames - start.frames;
    client_cpu = std::max(client_cpu, cpu_share(start, now));
  };
  for (auto _ : state) {
    // Before and after the core's round, so that a change in the machine's
    // load during the iteration hits both sides alike.
    bare_round();
    // The core: publish while the slowest client is within the window.
    const auto start = kelvo_peers.counts();
    std::uint64_t last = start.seq_min;
    const std::uint64_t end = start.seq_min + kEvents;
    const auto t0 = Clock::now();
    auto now = start;
    while (now.seq_min < end) {
      while (last < end && last + kBatch <= now.seq_min + kWindow) {
        const int n = static_cast<int>(std::min<std::uint64_t>(kBatch, end - last));
        for (int i = 0; i < n; ++i) last = bus->publish(event);
      }
      std::this_thread::sleep_for(1ms);
      now = kelvo_peers.counts();
    }
    const double k = seconds(now.at - t0);
    kelvo_s += k;
    // Events skipped for a resync never arrive; the resync itself is no
    // event.
    kelvo_frames += (now.frames - start.frames) - (now.resyncs - start.resyncs);
    client_cpu = std::max(client_cpu, cpu_share(start, now));
    bare_round();
    state.SetIterationTime(k);
  }
  const auto done = kelvo_peers.counts();
  const double rate = static_cast<double>(kelvo_frames) / kelvo_s;
  const double bare_rate = static_cast<double>(bare_frames) / bare_s;
  state.counters["frames_per_s_total"] = rate;
  state.counters["bare_frames_per_s_total"] = bare_rate;
  state.counters["ratio"] = rate / bare_rate;
  state.counters["resyncs"] = static_cast<double>(done.resyncs);
  state.counters["frame_bytes"] = static_cast<double>(frame->size());
  state.counters["client_cpu"] = client_cpu;
  srv->abort();
}
void BM_EventFanout(benchmark::State& state) {
  guarded(state, [](benchmark::State& s) { event_fanout(s, sized_event(780)); });
}
BENCHMARK(BM_EventFanout)->Arg(50)->Apply([](benchmark::internal::Benchmark* b) { same_run(b, 2, 7); });

void BM_RecordFanout(benchmark::State& state) {
  guarded(state, [](benchmark::State& s) { event_fanout(s, types::SessionUpdatedEvent{sample_session(1)}); });
}
BENCHMARK(BM_RecordFanout)->Arg(50)->Apply([](benchmark::internal::Benchmark* b) { same_run(b, 2, 7); });

// The output a terminal benchmark's child writes, made once per run.
struct Outputs {
  testing::TempDir tmp{"kelvo-bench"};
  std::filesystem::path text = tmp / "text.txt";      // 128 MiB of source-like lines
  std::filesystem::path random = tmp / "random.bin";  // 96 MiB; its base64 is 128 MiB
  std::filesystem::path gate = tmp / "gate";

  Outputs() {
    constexpr std::size_t kMiB = 1 << 20;
    {
      std::ofstream out(text, std::ios::binary);
      std::string block;
      std::size_t written = 0;
      for (int line = 0; written < 128 * kMiB; ++line) {
        char buf[160];
        const int n = std::snprintf(buf, sizeof buf,
                                    "%8d  src/module_%d.cpp:%d: warning: unused variable 'result_%d' "
                                    "[-Wunused-variable]\n",
                                    line, line % 97, line % 1000, line % 13);
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), 128 * kMiB - written);
        block.append(buf, take);
        written += take;
        if (block.size() >= kMiB) {
          out << block;
          block.clear();
        }
      }
      out << block;
    }
    {
      std::ofstream out(random, std::ios::binary);
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      std::string block(kMiB, '\0');
      for (int m = 0; m < 96; ++m) {
        for (std::size_t i = 0; i < kMiB; i += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          std::memcpy(block.data() + i, &x, 8);
        }
        out << block;
      }
    }
    if (::mkfifo(gate.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }

  static Outputs& get() {
    static Outputs o;
    return o;
  }

  // The child's program and arguments: it first reads the gate to its end,
  // so that it starts writing when the benchmark says so, and nothing of
  // the wait shows on the terminal.
  std::vector<std::string> argv(bool base64) const {
    if (!base64) return {"cat", gate.string(), text.string()};
    return {"/bin/sh", "-c", "cat \"$0\" && exec base64 \"$1\"", gate.string(), random.string()};
  }

  // Opens the gate once the child waits at it, and closes it: the child
  // reads its end and goes on. Throws when no child comes to it.
  void open_gate() const {
    const auto give_up = Clock::now() + 10s;
    for (;;) {
      const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (errno != ENXIO || Clock::now() > give_up) throw std::runtime_error("the child never read its gate");
      std::this_thread::sleep_for(100us);
    }
  }
};

// The floor under every terminal figure, not a baseline anyone runs: the
// child in a pseudo-terminal of its own, read 64 KiB at a time until its
// end and sent nowhere. Gives the bytes and the seconds from the gate's
// opening to the end of the output.
std::pair<std::uint64_t, double> read_floor(const Outputs& o, const std::vector<std::string>& args) {
  const BarePty pty = start_bare_pty(args);
  o.open_gate();
  const auto t0 = Clock::now();
  const BareRead got = read_bare_pty_to_end(pty, 64 * 1024);
  // The end of the output, not of the clean-up after it.
  return {got.bytes, seconds(got.ended - t0)};
}

// What the clients of one round got: the bytes of the one that got fewest,
// and the seconds from the gate's opening to the last count that changed.
struct Round {
  std::uint64_t bytes_min = 0;
  double s = 0;
  double client_cpu = 0;
};

// Opens the gate and asks the clients until `complete(counts)`, or until
// `ended(counts)` and no client got anything new for a while: the rest of
// the output was skipped and will never come.
template <class Complete, class Ended>
Round follow(Peers& peers, const Outputs& out, Complete complete, Ended ended) {
  constexpr auto kQuiet = 300ms;
  const auto start = peers.counts();
  out.open_gate();
  const auto t0 = Clock::now();
  auto now = start;
  auto changed = now;  // the last counts that differed from the ones before
  for (;;) {
    // Asked gently: every question wakes every client process.
    std::this_thread::sleep_for(1ms);
    now = peers.counts();
    if (now.binary != changed.binary) changed = now;
    if (complete(now)) break;
    if (ended(now) && now.at - changed.at > kQuiet) break;
  }
  return {changed.binary_min, std::max(seconds(changed.at - t0), 1e-3), cpu_share(start, changed)};
}

// A WebSocket client that connects and then never reads, as a frozen
// browser tab: its socket's buffers fill up, then the server's sends to it
// wait. Throws boost::system::system_error when it cannot connect.
class StalledClient {
 public:
  StalledClient(std::uint16_t port, const std::string& target) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

std::vector<std::unique_ptr<StalledClient>> stalled_clients(int n, std::uint16_t port, const std::string& target) {
  std::vector<std::unique_ptr<StalledClient>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<StalledClient>(port, target));
  return out;
}

// The core's side: the child started by the supervisor, `clients` clients
// of its /ws/pty, until each got `expected` bytes, and `stalled` clients
// that never read.
Round core_round(server::Server& srv, pty::Supervisor& sup, const Outputs& out,
                 const std::vector<std::string>& args, int clients, std::uint64_t expected, int stalled) {
  pty::PtyCommand cmd;
  cmd.program = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.cwd = out.tmp.path();
  auto proc = sup.spawn("terminal", cmd, std::nullopt);
  if (!proc) throw std::runtime_error(proc.error().message());
  const auto frozen = stalled_clients(stalled, srv.port(), "/ws/pty/" + (*proc)->id());
  Peers peers(srv.port(), "/ws/pty/" + (*proc)->id(), clients, peer_processes(clients, clients));
  const Round r = follow(
      peers, out, [&](const PeerCounts& c) { return c.binary_min >= expected; },
      [&](const PeerCounts&) { return (*proc)->exit_code().has_value(); });
  (*proc)->kill();
  return r;
}

// The baseline a user would run instead: the bare broadcaster
// (bare_pty_ws.h) with as many threads as the core's runtime, the same
// child and the same clients. `read` is set to the bytes it read from the
// terminal.
Round bare_ws_round(const Outputs& out, const std::vector<std::string>& args, unsigned threads, int clients,
                    std::uint64_t& read, int stalled) {
  BarePtyWs bare(threads);
  bare.start(args);
  const auto frozen = stalled_clients(stalled, bare.port(), "/");
  Peers peers(bare.port(), "/", clients, peer_processes(clients, clients));
  // The clients' handshakes are done; the server's side may lag a little.
  while (bare.connections() < static_cast<std::size_t>(clients + stalled)) std::this_thread::sleep_for(1ms);
  const Round r = follow(
      peers, out, [&](const PeerCounts& c) { return bare.ended() && c.binary_min >= bare.bytes_read(); },
      [&](const PeerCounts&) { return bare.ended(); });
  read = bare.bytes_read();
  return r;
}

// A server of the core's /ws/pty for the terminal benchmarks.
struct TerminalServer {
  runtime::Runtime rt{runtime::Runtime::Options{.connection_contexts = true}};
  std::shared_ptr<pty::Supervisor> sup = std::make_shared<pty::Supervisor>();
  std::unique_ptr<server::Server> srv;

  TerminalServer() {
    server::Router<std::shared_ptr<pty::Supervisor>> r;
    r.route("/ws/pty/{id}", {{server::Method::Get,
                              [](std::shared_ptr<pty::Supervisor> s,
                                 server::Request& req) -> asio::awaitable<server::Response> {
                                co_return api::pty_ws::upgrade(req, *s);
                              },
                              std::nullopt}});
    srv = serve(rt, r.with_state(sup));
  }
  ~TerminalServer() {
    sup->shutdown();
    srv->abort();
  }
};

// Rates and ratio of the core's side over a baseline's (bytes per second of
// the client that got fewest; 1 is as fast as the baseline, higher is
// better), with the least share of the output any client of either side
// got.
struct Tally {
  double core_s = 0, base_s = 0, client_cpu = 0, received_min = 1, base_received_min = 1;
  std::uint64_t core_bytes = 0, base_bytes = 0;

  void core(const Round& r, std::uint64_t expected) {
    core_s += r.s;
    core_bytes += r.bytes_min;
    received_min = std::min(received_min, static_cast<double>(r.bytes_min) / static_cast<double>(expected));
    client_cpu = std::max(client_cpu, r.client_cpu);
  }
  void base(const Round& r, std::uint64_t expected) {
    base_s += r.s;
    base_bytes += r.bytes_min;
    base_received_min =
        std::min(base_received_min, static_cast<double>(r.bytes_min) / static_cast<double>(expected));
    client_cpu = std::max(client_cpu, r.client_cpu);
  }
  void report(benchmark::State& state, const std::string& base_name) const {
    if (core_s <= 0 || base_s <= 0) return;
    const double rate = static_cast<double>(core_bytes) / core_s;
    const double base_rate = static_cast<double>(base_bytes) / base_s;
    state.counters["bytes_per_s"] = rate;
    state.counters[base_name + "_bytes_per_s"] = base_rate;
    state.counters["ratio"] = rate / base_rate;
    state.counters["received_min"] = received_min;
    state.counters[base_name + "_received_min"] = base_received_min;
    state.counters["client_cpu"] = client_cpu;
  }
};

// `stalled` clients that never read beside the reading ones, on each side.
void terminal_output(benchmark::State& state, int stalled) {
  const int kClients = static_cast<int>(state.range(0));
  const bool base64 = state.range(1) != 0;
  auto& out = Outputs::get();
  const auto args = out.argv(base64);
  TerminalServer core;
  Tally tally;
  double floor_s = 0;
  std::uint64_t floor_bytes = 0;
  for (auto _ : state) {
    // The baseline before and after the core's round, so that a change in
    // the machine's load during the iteration hits both sides alike. The
    // first gives the byte count every client must get.
    std::uint64_t expected = 0, again = 0;
    const Round before = bare_ws_round(out, args, core.rt.io_threads(), kClients, expected, stalled);
    tally.base(before, expected);
    const Round k = core_round(*core.srv, *core.sup, out, args, kClients, expected, stalled);
    tally.core(k, expected);
    const Round after = bare_ws_round(out, args, core.rt.io_threads(), kClients, again, stalled);
    tally.base(after, again);
    const auto [bytes, s] = read_floor(out, args);
    floor_bytes += bytes;
    floor_s += s;
    state.SetIterationTime(k.s);
  }
  tally.report(state, "bare");
  // Reading the terminal alone, for scale: no baseline, no ratio.
  if (floor_s > 0) state.counters["read_floor_bytes_per_s"] = static_cast<double>(floor_bytes) / floor_s;
}
void BM_TerminalOutput(benchmark::State& state) {
  guarded(state, [](benchmark::State& s) { terminal_output(s, 0); });
}
BENCHMARK(BM_TerminalOutput)
    ->ArgNames({"clients", "base64"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10, 0})
    ->Apply([](benchmark::internal::Benchmark* b) { same_run(b, 1, 5); });

void BM_TerminalOutputBesideStalledClients(benchmark::State& state) {
  guarded(state, [](benchmark::State& s) { terminal_output(s, static_cast<int>(s.range(2))); });
}
BENCHMARK(BM_TerminalOutputBesideStalledClients)
    ->ArgNames({"clients", "base64", "stalled"})
    ->Args({1, 0, 1})
    ->Args({10, 0, 1})
    ->Args({10, 0, 5})
    ->Apply([](benchmark::internal::Benchmark* b) { same_run(b, 1, 5); });

// tmux, the other program a user would pick to watch a terminal from
// several places, with its server started afresh for each round (its
// configuration file left out), the child in a session's one 120x32 pane,
// and each client a tmux control-mode client that gets every byte of the
// pane's output as `%output` lines (ws_bench_peer --tmux). Unlike the
// core's clients, these are tmux's own client processes and protocol, and
// tmux also keeps a screen of the pane up to date: what compares is the
// whole job, every byte of the output to every client, from the gate to
// the last byte of the client that got fewest.
void terminal_vs_tmux(benchmark::State& state) {
  process::Command probe;
  probe.program = "tmux";
  probe.args = {"-V"};
  if (auto v = process::run_sync(probe); !v || !v->success()) {
    state.SkipWithError("tmux is not installed: no tmux baseline");
    return;
  }
  const int kClients = static_cast<int>(state.range(0));
  const bool base64 = state.range(1) != 0;
  auto& out = Outputs::get();
  const auto args = out.argv(base64);
  TerminalServer core;
  Tally tally;
  // A server of its own each round, on a socket of its own: one ending
  // never meets the next.
  int rounds = 0;
  std::string socket;
  auto tmux = [&](std::vector<std::string> tmux_args) {
    process::Command cmd;
    cmd.program = "tmux";
    cmd.args = {"-S", socket, "-f", "/dev/null"};
    cmd.args.insert(cmd.args.end(), tmux_args.begin(), tmux_args.end());
    cmd.cwd = out.tmp.path();
    cmd.env_remove = {"TMUX"};
    return process::run_sync(cmd);
  };
  auto tmux_round = [&](std::uint64_t expected) {
    std::vector<std::string> session = {"new-session", "-d", "-s", "bench", "-x", "120", "-y", "32", "--"};
    session.insert(session.end(), args.begin(), args.end());
    socket = (out.tmp / ("tmux-" + std::to_string(++rounds) + ".sock")).string();
    if (auto r = tmux(session); !r || !r->success()) {
      throw std::runtime_error("tmux would not start a session: " + (r ? r->err : r.error().message()));
    }
    pid_t server_pid = 0;
    if (auto r = tmux({"display-message", "-p", "#{pid}"}); r && r->success()) server_pid = std::atoi(r->out.c_str());
    Round r;
    {
      Peers peers = Peers::tmux(socket, "bench", kClients, peer_processes(kClients, kClients));
      r = follow(
          peers, out, [&](const PeerCounts& c) { return c.binary_min >= expected; },
          [&](const PeerCounts& c) { return c.closed == static_cast<std::uint64_t>(kClients); });
    }
    (void)tmux({"kill-server"});
    // A server whose clients got its shutdown late may outlive that: it
    // goes for good, with its clients, before the next round.
    if (server_pid > 0 && ::kill(server_pid, SIGKILL) == 0) {
      while (::kill(server_pid, 0) == 0) std::this_thread::sleep_for(1ms);
    }
    std::filesystem::remove(socket);
    tally.base(r, expected);
  };
  for (auto _ : state) {
    // The bytes every client must get: what the terminal gives.
    const std::uint64_t expected = read_floor(out, args).first;
    tmux_round(expected);
    const Round k = core_round(*core.srv, *core.sup, out, args, kClients, expected, 0);
    tally.core(k, expected);
    tmux_round(expected);
    state.SetIterationTime(k.s);
  }
  tally.report(state, "tmux");
}
void BM_TerminalOutputVsTmux(benchmark::State& state) { guarded(state, terminal_vs_tmux); }
BENCHMARK(BM_TerminalOutputVsTmux)
    ->ArgNames({"clients", "base64"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10, 0})
    ->Apply([](benchmark::internal::Benchmark* b) { same_run(b, 1, 5); });

#ifdef KELVO_BENCH_WITH_CORE
// The id of the session's agent process (its terminal), or "".
std::string agent_of(const boost::json::object& session) {
  for (const auto& p : session.at("processes").as_array()) {
    if (p.at("kind") == "agent") return std::string(p.at("id").as_string());
  }
  return "";
}

// The same output through the whole core as a user meets it: a shell
// session of the built kelvo-core (its agent a /bin/sh in the session's
// terminal, with everything the core keeps beside a live session: its log,
// its screen watch, its turn), the child typed into that shell, and one or
// more clients of /api/v1/ws/pty. The baseline is the bare broadcaster of
// the same child with as many threads as the core's runtime, before and
// after the core's round with the same clients. The core's figure counts
// what the clients got after the gate opened: the scrollback each got on
// attach (the shell's prompt and the typed line) is left out.
void shell_session_output(benchmark::State& state) {
  const int kClients = static_cast<int>(state.range(0));
  const bool base64 = state.range(1) != 0;
  auto& out = Outputs::get();
  const auto args = out.argv(base64);
  testing::TempDir tmp{"kelvo-bench-core"};
  const auto root = e2e::make_repo(tmp / "repo");
  e2e::Core core(tmp.path());
  auto http = core.http();
  auto p = http.post("/api/v1/projects", boost::json::serialize(boost::json::object{{"path", root.string()}}));
  if (p.status != 200) throw std::runtime_error("register: " + p.body);
  auto created = http.post("/api/v1/sessions", boost::json::serialize(boost::json::object{
                                                   {"project_id", p.json().at("id")}, {"agent", "shell"}}));
  if (created.status != 200) throw std::runtime_error("create: " + created.body);
  const std::string id(created.json().at("id").as_string());
  std::string agent;
  const bool up = testing::eventually(
      [&] {
        const auto s = http.get("/api/v1/sessions/" + id).json().as_object();
        agent = agent_of(s);
        return !agent.empty() && s.at("status") == "idle";
      },
      60s);
  if (!up) throw std::runtime_error("the shell session never came to rest: " + core.log());
  const std::string target = "/api/v1/ws/pty/" + agent;
  // As the core's runtime sizes itself (at most four io threads).
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // Typed at the shell's prompt, which comes back after each round.
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "'" : " '") + a + "'";
  Tally tally;
  for (auto _ : state) {
    std::uint64_t expected = 0, again = 0;
    const Round before = bare_ws_round(out, args, threads, kClients, expected, 0);
    tally.base(before, expected);
    {
      // Typed by a client of its own, gone before the measured clients
      // attach; the line's echo is in the scrollback by then.
      e2e::Ws typist(core.port(), target, core.token());
      typist.send_text(line + "\r");
      // Its first frame is the scrollback, with the lines of rounds before.
      if (!typist.next()) throw std::runtime_error("no scrollback on attach");
      std::string shown;
      const bool echoed = testing::eventually([&] {
        if (auto f = typist.next(50ms)) shown += f->data;
        return shown.find(out.gate.string() + "' '") != std::string::npos && shown.ends_with("\r\n");
      });
      if (!echoed) throw std::runtime_error("the shell never echoed the line: " + shown);
    }
    Round k;
    {
      Peers peers(core.port(), target, kClients, peer_processes(kClients, kClients), core.token());
      // The scrollback each got on attach, before the gate opens.
      PeerCounts attached = peers.counts();
      while (attached.frames_min == 0) {
        std::this_thread::sleep_for(1ms);
        attached = peers.counts();
      }
      const std::uint64_t base = attached.binary_min;
      const auto t0 = Clock::now();
      k = follow(
          peers, out, [&](const PeerCounts& c) { return c.binary_min >= base + expected; },
          // A guard: output the clients never get shows as less than all.
          [&](const PeerCounts&) { return Clock::now() - t0 > 120s; });
      k.bytes_min -= std::min(k.bytes_min, base);
    }
    tally.core(k, expected);
    const Round after = bare_ws_round(out, args, threads, kClients, again, 0);
    tally.base(after, again);
    state.SetIterationTime(k.s);
  }
  tally.report(state, "bare");
}
void BM_ShellSessionOutput(benchmark::State& state) { guarded(state, shell_session_output); }
BENCHMARK(BM_ShellSessionOutput)
    ->ArgNames({"clients", "base64"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Apply([](benchmark::internal::Benchmark* b) { same_run(b, 1, 5); });
#endif

}  // namespace
}  // namespace kelvo::bench

// The main, which sets the heap up as the core does, is bench/support/tuned_main.cpp.
