// A WebSocket client for the benchmarks (Beast), fast enough not to be
// what is measured: it counts frames and bytes and remembers the last event
// sequence number it saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::bench {

struct ClientStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> last_seq{0};
  std::atomic<std::uint64_t> resyncs{0};
  std::atomic<bool> open{false};
};

// Clients on their own threads; each connects to `target` on 127.0.0.1.
class ClientPool {
 public:
  ClientPool(unsigned threads);
  ~ClientPool();

  // Starts one client; its stats live as long as the pool.
  ClientStats& connect(std::uint16_t port, const std::string& target, const std::string& bearer);
  // Blocks until every client has opened.
  void wait_open();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::bench
