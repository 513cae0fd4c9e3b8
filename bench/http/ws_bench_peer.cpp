// The WebSocket client side of the benchmarks, as a program of its own so
// that its work is not the measured process's: a benchmark starts it as many
// times as it needs, each with a few connections, on one thread each.
//
//   ws_bench_peer PORT TARGET CONNECTIONS
//   ws_bench_peer --tmux SOCKET SESSION CONNECTIONS
//
// Opens CONNECTIONS WebSockets to ws://127.0.0.1:PORT/TARGET, prints "open"
// once every one is open (or "failed: <why>" and exits 1), then reads every
// frame and counts it. With --tmux, each connection is instead a tmux
// control-mode client attached to SESSION of the server at SOCKET (open
// once it was told its session), and each `%output` line of it counts as a
// binary frame of the pane's bytes it carries (its escapes undone). Each line on standard input is a question answered by
// one line of counts over its connections (minimum and sum where both
// matter):
//
//   frames_min= frames= binary_min= binary= text= seq_min= resyncs= closed= cpu_us=
//
// `binary` counts payload bytes of binary frames; `seq_min` is the least
// over connections of the last event number seen in a text frame
// `{"seq":N,...}` (0 for none); `resyncs` counts text frames of seq 0 that
// say "resync"; `closed` counts connections that ended; `cpu_us` is this
// process's CPU time (user and system) so far. At the end of its input it
// prints the counts once more and exits.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "core/process/process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Conn {
  std::uint64_t frames = 0;
  std::uint64_t binary = 0;
  std::uint64_t text = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t resyncs = 0;
  bool open = false;
  bool closed = false;
};

std::deque<Conn> conns;  // one thread: no locks
int opened = 0;

std::uint64_t cpu_us() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

void print_counts() {
  std::uint64_t frames_min = UINT64_MAX, frames = 0, binary_min = UINT64_MAX, binary = 0, text = 0,
                seq_min = UINT64_MAX, resyncs = 0, closed = 0;
  for (const auto& c : conns) {
    frames_min = std::min(frames_min, c.frames);
    frames += c.frames;
    binary_min = std::min(binary_min, c.binary);
    binary += c.binary;
    text += c.text;
    seq_min = std::min(seq_min, c.last_seq);
    resyncs += c.resyncs;
    closed += c.closed;
  }
  std::printf(
      "frames_min=%llu frames=%llu binary_min=%llu binary=%llu text=%llu seq_min=%llu resyncs=%llu closed=%llu "
      "cpu_us=%llu\n",
      static_cast<unsigned long long>(frames_min), static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(binary_min), static_cast<unsigned long long>(binary),
      static_cast<unsigned long long>(text), static_cast<unsigned long long>(seq_min),
      static_cast<unsigned long long>(resyncs), static_cast<unsigned long long>(closed),
      static_cast<unsigned long long>(cpu_us()));
  std::fflush(stdout);
}

asio::awaitable<void> run_conn(std::uint16_t port, std::string target, std::string token, Conn& c, int total) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  boost::system::error_code ec;
  co_await beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.read_message_max(0);
    if (!token.empty()) {
      ws.set_option(websocket::stream_base::decorator(
          [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    std::printf("failed: %s\n", ec.message().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  c.open = true;
  if (++opened == total) {
    std::printf("open\n");
    std::fflush(stdout);
  }
  beast::flat_buffer buf;
  for (;;) {
    const std::size_t n = co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ++c.frames;
    if (ws.got_binary()) {
      c.binary += n;
    } else {
      ++c.text;
      // {"seq":N,...}: a seq of 0 is the stream's own hello or resync.
      const auto data = beast::buffers_front(buf.data());
      const char* p = static_cast<const char*>(data.data());
      std::uint64_t seq = 0;
      if (n > 7) std::from_chars(p + 7, p + n, seq);
      if (seq != 0) {
        c.last_seq = seq;
      } else if (std::string_view(p, n).find("\"resync\"") != std::string_view::npos) {
        ++c.resyncs;
      }
    }
    buf.consume(buf.size());
  }
  c.closed = true;
}

// Counts the `%output` lines of one control-mode client. A line is
// "%output %PANE DATA", where DATA escapes every byte below a space and the
// backslash as a backslash and three octal digits.
void count_control_line(std::string_view line, Conn& c, int total) {
  if (line.starts_with("%output ")) {
    const std::size_t data = line.find(' ', 8);
    if (data == std::string_view::npos) return;
    const std::string_view bytes = line.substr(data + 1);
    ++c.frames;
    c.binary += bytes.size() - 3 * static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\\'));
  } else if (!c.open && line.starts_with("%session-changed")) {
    c.open = true;
    if (++opened == total) {
      std::printf("open\n");
      std::fflush(stdout);
    }
  }
}

asio::awaitable<void> run_control_client(std::string socket, std::string session, Conn& c, int total) {
  kelvo::process::Command cmd;
  cmd.program = "tmux";
  cmd.args = {"-S", socket, "-C", "attach-session", "-t", session};
  cmd.stdin_mode = kelvo::process::Stdin::piped;  // its end would detach it
  cmd.env_remove = {"TMUX"};
  auto child = kelvo::process::Child::spawn(cmd, co_await asio::this_coro::executor);
  if (!child) {
    std::printf("failed: %s\n", child.error().message().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::array<char, 64 * 1024> buf;
  std::string partial;  // a line begun in an earlier read
  for (;;) {
    auto n = co_await child->read_stdout(buf);
    if (!n || *n == 0) break;
    std::string_view rest(buf.data(), *n);
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      if (partial.empty()) {
        count_control_line(rest.substr(0, end), c, total);
      } else {
        partial.append(rest.substr(0, end));
        count_control_line(partial, c, total);
        partial.clear();
      }
    }
    partial.append(rest);
  }
  if (!c.open) {
    std::printf("failed: the control client ended before it attached\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  c.closed = true;
  (void)co_await child->wait();
}

asio::awaitable<void> answer_questions(asio::io_context& io) {
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf lines;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(in, lines, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    lines.consume(n);
    print_counts();
  }
  print_counts();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--tmux") {
    const int count = std::atoi(argv[4]);
    asio::io_context io(1);
    for (int i = 0; i < count; ++i) {
      Conn& c = conns.emplace_back();
      asio::co_spawn(io, run_control_client(argv[2], argv[3], c, count), asio::detached);
    }
    asio::co_spawn(io, answer_questions(io), asio::detached);
    io.run();
    return 0;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: ws_bench_peer PORT TARGET CONNECTIONS [TOKEN] | --tmux SOCKET SESSION CONNECTIONS\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string target = argv[2];
  const int count = std::atoi(argv[3]);
  const std::string token = argc == 5 ? argv[4] : "";
  asio::io_context io(1);
  for (int i = 0; i < count; ++i) {
    Conn& c = conns.emplace_back();
    asio::co_spawn(io, run_conn(port, target, token, c, count), asio::detached);
  }
  asio::co_spawn(io, answer_questions(io), asio::detached);
  io.run();
}
