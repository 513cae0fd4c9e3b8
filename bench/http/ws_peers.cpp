/*
 * Starts the client programs, splits the connections among them and merges their counts into one
 * answer. A single background thread runs the io_context; the constructor, counts() and the
 * destructor hand it coroutines through on_io() and block until they finish. Talk with a peer goes
 * line by line over its pipes: it prints "open" once, then one line of counts for each newline it
 * is sent. Closing its input is what ends it.
 */
#include "bench/http/ws_peers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/process/process.h"

namespace kelvo::bench {

namespace asio = boost::asio;
using boost::asio::awaitable;

struct Peers::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::vector<process::Child> children;

  // Every input is closed before the first wait, so the peers exit side by side. The children are
  // destroyed while the loop still runs; only then is the work guard dropped, which lets run()
  // return and the thread be joined.
  void stop() {
    if (!children.empty()) {
      on_io([](std::vector<process::Child>& all) -> awaitable<int> {
        for (auto& child : all) child.close_stdin();
        for (auto& child : all) (void)co_await child.wait();
        co_return 0;
      }(children));
    }
    children.clear();
    work.reset();
    thread.join();
  }

  // Rethrows in the caller what the task throws. Never call it from the io thread: get() would
  // block the one thread that can run the task.
  template <class T>
  T on_io(awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

namespace {

// "key=value ..." of one peer's answer; a missing key reads as 0.
std::uint64_t field(std::string_view line, std::string_view key) {
  const std::string pattern = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = line.find(pattern, at)) != std::string_view::npos) {
    // Skips a match inside a longer key: "min=" in "frames_min=3" follows an underscore, not a
    // space.
    if (at == 0 || line[at - 1] == ' ') {
      std::uint64_t v = 0;
      const char* p = line.data() + at + pattern.size();
      std::from_chars(p, line.data() + line.size(), v);
      return v;
    }
    at += pattern.size();
  }
  return 0;
}

// A failed read and a missing line both give the empty string, which the callers treat as a lost
// peer.
awaitable<std::string> next_line(process::Child& child) {
  auto line = co_await child.read_line();
  if (!line || !*line) co_return std::string();
  co_return std::move(**line);
}

}  // namespace

double cpu_share(const PeerCounts& before, const PeerCounts& after) {
  const double wall = std::chrono::duration<double>(after.at - before.at).count();
  double most = 0;
  for (std::size_t i = 0; i < before.cpu_s.size() && i < after.cpu_s.size(); ++i) {
    // CPU time going from 1.0 s to 2.8 s over 2 s of wall time gives 0.9.
    most = std::max(most, (after.cpu_s[i] - before.cpu_s[i]) / wall);
  }
  return wall > 0 ? most : 0;
}

int peer_processes(int wanted, int connections) {
  if (const char* env = std::getenv("KELVO_BENCH_PEERS")) {
    if (int n = std::atoi(env); n > 0) wanted = n;
  }
  // At most one process per connection, so none starts with nothing to do. connections must be at
  // least 1, as std::clamp needs ordered bounds.
  return std::clamp(wanted, 1, connections);
}

Peers::Peers(std::uint16_t port, const std::string& target, int connections, int processes,
             const std::string& token)
    : Peers({std::to_string(port), target}, connections, processes,
            token.empty() ? std::vector<std::string>{} : std::vector<std::string>{token}) {}

Peers Peers::tmux(const std::string& socket, const std::string& session, int connections, int processes) {
  return Peers({"--tmux", socket, session}, connections, processes);
}

Peers::Peers(Peers&&) noexcept = default;

Peers::Peers(const std::vector<std::string>& leading, int connections, int processes,
             const std::vector<std::string>& trailing)
    : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  try {
    for (int i = 0; i < processes; ++i) {
      // The remainder goes to the first processes: 10 connections over 4 give 3, 3, 2 and 2.
      const int mine = connections / processes + (i < connections % processes ? 1 : 0);
      process::Command cmd;
      cmd.program = KELVO_WS_BENCH_PEER;
      cmd.args = leading;
      cmd.args.push_back(std::to_string(mine));
      cmd.args.insert(cmd.args.end(), trailing.begin(), trailing.end());
      cmd.stdin_mode = process::Stdin::piped;
      cmd.stderr_file = "/dev/null";
      auto child = process::Child::spawn(cmd, impl_->io.get_executor());
      if (!child) throw std::runtime_error("starting the client: " + child.error().message());
      impl_->children.push_back(std::move(*child));
    }
    for (auto& child : impl_->children) {
      auto line = impl_->on_io(next_line(child));
      if (line != "open") throw std::runtime_error("a client did not connect: " + line);
    }
  } catch (...) {
    // The destructor does not run when this constructor throws, and destroying a joinable
    // std::thread would terminate the program.
    impl_->stop();
    throw;
  }
}

Peers::~Peers() {
  if (impl_) impl_->stop();
}

PeerCounts Peers::counts() {
  return impl_->on_io([](std::vector<process::Child>& children) -> awaitable<PeerCounts> {
    // Every peer is asked first, so that they answer side by side.
    const std::string_view question = "\n";
    for (auto& child : children) {
      auto r = co_await child.write(question);
      if (!r) throw std::runtime_error("a client is gone: " + r.error().message());
    }
    PeerCounts c;
    // Minimums start at the largest value, so the first answer replaces them.
    c.frames_min = c.binary_min = c.seq_min = UINT64_MAX;
    for (auto& child : children) {
      const std::string line = co_await next_line(child);
      if (line.empty()) throw std::runtime_error("a client is gone");
      c.frames_min = std::min(c.frames_min, field(line, "frames_min"));
      c.frames += field(line, "frames");
      c.binary_min = std::min(c.binary_min, field(line, "binary_min"));
      c.binary += field(line, "binary");
      c.text += field(line, "text");
      c.seq_min = std::min(c.seq_min, field(line, "seq_min"));
      c.resyncs += field(line, "resyncs");
      c.closed += field(line, "closed");
      c.cpu_s.push_back(static_cast<double>(field(line, "cpu_us")) / 1e6);
    }
    c.at = std::chrono::steady_clock::now();
    co_return c;
  }(impl_->children));
}

}  // namespace kelvo::bench
