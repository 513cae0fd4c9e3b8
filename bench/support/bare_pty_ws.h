// The baseline a user would run instead of the core's terminal WebSocket: a
// bare broadcaster that starts a program in a pseudo-terminal of its own
// (forkpty, 120 columns, 32 rows), reads the terminal 64 KiB at a time and
// sends every chunk it reads, as it is, as one binary WebSocket frame to
// every client connected on a free loopback port (any path). Nothing else:
// no scrollback, no replay for a late client, no limit on what a slow
// client has queued (it gets everything, late).
//
// Thread: the server runs on `threads` threads of its own, each connection
// on a strand; the public calls may come from any one other thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::bench {

class BarePtyWs {
 public:
  // Listens at once; the program starts with `start`. Throws
  // boost::system::system_error when no port can be had.
  explicit BarePtyWs(unsigned threads);
  // Stops the server; a program still running is killed and reaped.
  ~BarePtyWs();
  BarePtyWs(const BarePtyWs&) = delete;
  BarePtyWs& operator=(const BarePtyWs&) = delete;

  std::uint16_t port() const;
  // Clients whose WebSocket handshake is done.
  std::size_t connections() const;

  // Starts `argv` (found through PATH) and broadcasts its output from now
  // on to the connected clients, until the terminal's end. Throws
  // std::runtime_error "forkpty failed".
  void start(const std::vector<std::string>& argv);
  // Whether the terminal's end was read (the child's side is gone), and
  // the bytes read from it until then.
  bool ended() const;
  std::uint64_t bytes_read() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::bench
