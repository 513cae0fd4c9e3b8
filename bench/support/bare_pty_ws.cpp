/*
 * Broadcasts a terminal's output to WebSocket clients through coroutines on one io_context. The
 * accept loop gives each socket a strand, and the handshake then adds the connection to a list
 * under the mutex. The read loop wraps each read in a shared chunk and pushes it to the listed
 * connections, whose own drain coroutine writes it out. Reading never waits for a client's write.
 */
#include "bench/support/bare_pty_ws.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/support/bare_pty.h"

namespace kelvo::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Chunk = std::shared_ptr<const std::string>;

// One client: the chunks not yet written, written one frame each, in order.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::ip::tcp::socket socket) : ws(std::move(socket)) {}

  websocket::stream<beast::tcp_stream> ws;
  std::deque<Chunk> queue;  // guarded by the connection's strand
  bool writing = false;     // guarded by the connection's strand

  // Moves the chunk onto the strand, where `queue` and `writing` may be touched. The caller holds
  // the broadcaster's mutex, so nothing here may take it. `writing` keeps one drain per
  // connection, since a Beast stream allows one write at a time.
  void push(Chunk chunk) {
    asio::dispatch(ws.get_executor(), [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
      self->queue.push_back(std::move(chunk));
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->ws.get_executor(), self->drain(), asio::detached);
      }
    });
  }

  asio::awaitable<void> drain() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    while (!queue.empty()) {
      // This copy of the pointer keeps the bytes alive during the write, even after other clients
      // have dropped theirs.
      const Chunk chunk = queue.front();
      co_await ws.async_write(asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        queue.clear();
        break;
      }
      queue.pop_front();
    }
    // No suspension lies between the last look at the queue and this line, so on the strand a push
    // is either seen by the loop or starts a new drain.
    writing = false;
  }
};

}  // namespace

struct BarePtyWs::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Conn>> conns;  // guarded by mutex
  BarePty pty;                               // set by start, before the reader runs
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> bytes{0};

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::make_strand(io), asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto conn = std::make_shared<Conn>(std::move(socket));
      asio::co_spawn(conn->ws.get_executor(), handshake(conn), asio::detached);
    }
  }

  asio::awaitable<void> handshake(std::shared_ptr<Conn> conn) {
    // The connection is listed only after this succeeds, so no chunk is written to a stream still
    // in its handshake. A failure throws, `detached` discards the exception, and the connection is
    // freed with the coroutine.
    co_await conn->ws.async_accept(asio::use_awaitable);
    conn->ws.binary(true);
    std::lock_guard lock(mutex);
    conns.push_back(std::move(conn));
  }

  // Takes ownership of `master`. A read of 1,000 bytes with three clients makes one 1,000-byte
  // string and three queued pointers to it.
  asio::awaitable<void> read_loop(int master) {
    asio::posix::stream_descriptor in(io, master);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // EIO: the child's side is gone
      bytes += n;
      // One copy, shared by every client's queue.
      const Chunk chunk = std::make_shared<const std::string>(buf.data(), n);
      std::lock_guard lock(mutex);
      for (auto& c : conns) c->push(chunk);
    }
    in.close();
    ::waitpid(pty.pid, nullptr, 0);
    pty.pid = -1;
    // Set last, so that ended() turns true only once the child is reaped.
    done = true;
  }
};

BarePtyWs::BarePtyWs(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // Spawned before the threads start: without pending work, run() would return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

BarePtyWs::~BarePtyWs() {
  impl_->io.stop();
  // After the joins no coroutine can change `pty`, so its pid can be read without a lock. The pid
  // is signalled only if not yet reaped, as a reaped one may belong to another process.
  for (auto& t : impl_->threads) t.join();
  if (!impl_->done && impl_->pty.pid > 0) {
    ::kill(impl_->pty.pid, SIGKILL);
    ::waitpid(impl_->pty.pid, nullptr, 0);
  }
}

// The acceptor binds port 0, so the system's choice has to be read back.
std::uint16_t BarePtyWs::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t BarePtyWs::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->conns.size();
}

void BarePtyWs::start(const std::vector<std::string>& argv) {
  impl_->pty = start_bare_pty(argv);
  asio::co_spawn(impl_->io, impl_->read_loop(impl_->pty.master), asio::detached);
}

bool BarePtyWs::ended() const { return impl_->done; }
std::uint64_t BarePtyWs::bytes_read() const { return impl_->bytes; }

}  // namespace kelvo::bench
