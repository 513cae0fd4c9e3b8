// Test helpers: run a coroutine to completion, and serve a Service on a
// loopback port with its own threads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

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

// A server on 127.0.0.1 and a free port, on two threads, stopped and joined
// on destruction.
class LiveServer {
 public:
  explicit LiveServer(Service service, ServerOptions options = {}) {
    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    server_ = std::make_unique<Server>(std::move(acceptor), std::move(service), std::move(options));
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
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
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo::server::testing
