// The WebSocket clients of the benchmarks: `ws_bench_peer` programs started
// by the benchmark, each with a few connections on one thread of its own.
// Spread over enough processes, the clients are not what limits a figure:
// each process reports its CPU time, and a process busy for most of the
// measured wall time says the client side was the limit (`cpu_share`).
//
// Thread: one benchmark thread drives a `Peers`; it blocks while asking.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::bench {

// Counts over every connection of every process.
struct PeerCounts {
  std::uint64_t frames_min = 0;  // frames of the connection that got fewest
  std::uint64_t frames = 0;
  std::uint64_t binary_min = 0;  // binary payload bytes, least of one connection
  std::uint64_t binary = 0;
  std::uint64_t text = 0;     // text frames
  std::uint64_t seq_min = 0;  // least last event number seen
  std::uint64_t resyncs = 0;
  std::uint64_t closed = 0;        // connections that ended
  std::vector<double> cpu_s;       // each process's CPU time so far
  std::chrono::steady_clock::time_point at;  // when the answers were in
};

// The largest share of one core any process used between two counts: near
// 1, that process was busy all along and may have been the limit.
double cpu_share(const PeerCounts& before, const PeerCounts& after);

class Peers {
 public:
  // Starts `processes` peers sharing `connections` connections to
  // ws://127.0.0.1:`port``target` (as evenly as they go) and returns once
  // every connection is open. Throws std::runtime_error with the reason
  // when a peer cannot start or connect. A `token` goes in each handshake
  // as the bearer token (a server that asks for one, as the core does).
  Peers(std::uint16_t port, const std::string& target, int connections, int processes,
        const std::string& token = "");
  // The same for tmux control-mode clients attached to `session` of the
  // tmux server at `socket` (ws_bench_peer --tmux).
  static Peers tmux(const std::string& socket, const std::string& session, int connections, int processes);
  Peers(Peers&&) noexcept;
  // Ends the peers (their input is closed) and reaps them.
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Asks every peer for its counts.
  PeerCounts counts();

 private:
  // `ws_bench_peer <leading...> <its share of connections> <trailing...>`,
  // `processes` times.
  Peers(const std::vector<std::string>& leading, int connections, int processes,
        const std::vector<std::string>& trailing = {});

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many client processes to use for `connections`: `wanted`, unless the
// environment variable KELVO_BENCH_PEERS sets another number (to check that
// twice as many give the same figure).
int peer_processes(int wanted, int connections);

}  // namespace kelvo::bench
