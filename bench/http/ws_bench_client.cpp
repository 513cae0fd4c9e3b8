/*
 * Runs WebSocket clients on one io_context served by the pool's threads. Each connect() adds a
 * stats slot and spawns a coroutine that connects, shakes hands, marks the slot open and then
 * counts messages until a read fails. The slot's atomics are the only way back to the caller, and
 * wait_open() polls them. Destroying the pool stops the loop even while connections are open.
 */
#include "bench/http/ws_bench_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>

#include <charconv>
#include <deque>
#include <thread>

namespace kelvo::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct ClientPool::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // A deque, because emplace_back leaves references to earlier elements valid, and the coroutines
  // and callers hold such references.
  std::deque<ClientStats> stats;
};

namespace {

asio::awaitable<void> run_client(std::uint16_t port, std::string target, std::string bearer, ClientStats& st) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
    if (!bearer.empty()) req.set(beast::http::field::authorization, "Bearer " + bearer);
  }));
  // Zero lifts the size limit, so a large message does not end the read loop with an error.
  ws.read_message_max(0);
  std::string host = "127.0.0.1:" + std::to_string(port);
  co_await ws.async_handshake(host, target, asio::use_awaitable);
  st.open = true;
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    boost::system::error_code ec;
    std::size_t n = co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    st.frames.fetch_add(1, std::memory_order_relaxed);
    st.bytes.fetch_add(n, std::memory_order_relaxed);
    if (ws.got_text()) {
      // {"seq":N,...}: a seq of 0 is the stream's own hello or resync.
      auto data = beast::buffers_front(buf.data());
      const char* p = static_cast<const char*>(data.data());
      std::uint64_t seq = 0;
      // The prefix {"seq": is 7 characters, so the digits start at index 7: for {"seq":42,...}
      // parsing stops at the comma with 42. Without digits there, seq stays 0.
      if (n > 7) std::from_chars(p + 7, p + n, seq);
      if (seq != 0) {
        // Stored after the counters, so a reader that loads this value with acquire also sees that
        // frame counted.
        st.last_seq.store(seq, std::memory_order_release);
      } else if (std::string_view(p, n).find("\"resync\"") != std::string_view::npos) {
        st.resyncs.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace

ClientPool::ClientPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "bench-client");
      impl_->io.run();
    });
  }
}

ClientPool::~ClientPool() {
  impl_->work.reset();
  // The read loops would otherwise keep run() going, and join() would wait for them.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

ClientStats& ClientPool::connect(std::uint16_t port, const std::string& target, const std::string& bearer) {
  ClientStats& st = impl_->stats.emplace_back();
  // The strand keeps one connection's handlers from running on two pool threads at once.
  asio::co_spawn(asio::make_strand(impl_->io), run_client(port, target, bearer, st), asio::detached);
  return st;
}

void ClientPool::wait_open() {
  for (auto& st : impl_->stats) {
    while (!st.open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kelvo::bench
