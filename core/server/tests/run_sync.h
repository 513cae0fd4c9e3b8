// Test helpers: run a coroutine to completion, and serve a Service on a
// loopback port with its own threads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/server/server.h"

namespace kelvo::server::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto store = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(t));
  };
  auto fut = boost::asio::co_spawn(io, store(std::move(task), out), boost::asio::use_future);
  io.run();
  fut.get();
  return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  fut.get();
}

// A server on 127.0.0.1 and a free port, stopped and joined on
// destruction. As in the core, the listener runs on a shared io_context of
// two threads and connections on two contexts of one thread each, in turn.
class LiveServer {
 public:
  explicit LiveServer(Service service, ServerOptions options = {}) {
    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!options.connection_executor) {
      options.connection_executor = [this] { return connection_io_[next_++ % connection_io_.size()].get_executor(); };
    }
    server_ = std::make_unique<Server>(std::move(acceptor), std::move(service), std::move(options));
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (auto& one : connection_io_) threads_.emplace_back([&one] { one.run(); });
  }
  ~LiveServer() {
    // Every connection ends before the threads stop: a task still waiting
    // on something outside the io_context (a channel, a process) would
    // otherwise be woken into a destroyed one.
    server_->abort();
    auto done = boost::asio::co_spawn(io_, server_->drained(), boost::asio::use_future);
    done.wait_for(std::chrono::seconds(30));
    work_.reset();
    io_.stop();
    for (auto& one : connection_io_) one.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return server_->port(); }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }

  // Stops gracefully and waits until every connection has ended.
  void stop_and_drain() {
    server_->stop();
    auto done = boost::asio::co_spawn(io_, server_->drained(), boost::asio::use_future);
    done.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::array<boost::asio::io_context, 2> connection_io_{boost::asio::io_context(1), boost::asio::io_context(1)};
  std::array<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>, 2> connection_work_{
      boost::asio::make_work_guard(connection_io_[0]), boost::asio::make_work_guard(connection_io_[1])};
  std::atomic<std::size_t> next_{0};  // whose turn the next connection is
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo::server::testing
