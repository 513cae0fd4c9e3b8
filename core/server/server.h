// The HTTP/1.1 server: accepts connections on a bound listener and serves
// each with one `Service`, WebSocket upgrades included.
//
// The request header is read first and the service runs before any of the
// body is received: the body is read only when a handler asks for it (with
// "100 Continue" sent first when the client expects it), so layers can refuse
// a request without taking its body. A body left unread is drained when it is
// small, otherwise the connection is closed after the answer. An exception
// escaping the service ends its connection, never the process. A request
// the service never sees is answered with an empty error and the
// connection closed: 400 for one that is not HTTP or that carries two
// `Host` fields, 431 for a header over `header_limit`.
//
// Stopping is graceful: `stop` closes the listener and idle connections,
// lets requests in flight finish (then closes their connection), and sends
// every WebSocket a close frame; `drained` completes when every connection
// has ended. Whoever owns the deadline calls `abort` when it passes.
//
// No client holds a connection, or memory, for nothing:
// - a request header must arrive whole within `header_timeout` (counted from
//   the connection's opening, or from the first byte of a later request); a
//   kept-alive connection waits at most `idle_timeout` for that first byte;
//   a body (read for a handler, or drained) must arrive within
//   `body_timeout`. When one passes the connection is closed without an
//   answer. No limit runs while a handler works or an answer is written.
// - bodies buffered at once, over all connections, stay within
//   `body_budget` bytes. A body of known length is counted whole before any
//   of it is taken, a chunked one as it grows; one that does not fit is
//   refused at once (the handler sees `BodyError::Kind::Busy`, answered 503)
//   rather than queued, so that slow senders cannot hold later requests
//   behind them. Its bytes count until the handler's answer is written;
//   after a body of 1 MiB or more the heap's free memory is given back to
//   the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "core/server/router.h"

namespace kelvo::server {

inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(120);
// Room for a few of the largest bodies a handler takes (26 MiB) at once.
inline constexpr std::size_t kBodyBudget = 128u << 20;

struct ServerOptions {
  // The most a request header may hold; larger answers 431.
  std::size_t header_limit = 64u << 10;
  // An unread body up to this size is read and dropped to keep the
  // connection; a larger one closes it.
  std::size_t drain_limit = 64u << 10;
  // How long a closing connection keeps reading an unread body, so that the
  // client sees the answer instead of a reset.
  std::chrono::milliseconds linger{2000};
  // The limits above; only tests shorten them.
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::size_t body_budget = kBodyBudget;
  // Where each new connection runs; its executor must run on one thread at
  // a time. Unset: a strand of the listener's executor.
  std::function<boost::asio::any_io_executor()> connection_executor;
  // Called when a service throws, after the exception is logged; the
  // connection is then dropped.
  std::function<void(std::exception_ptr)> on_exception;
};

class Server {
 public:
  Server(boost::asio::ip::tcp::acceptor acceptor, Service service, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting; each connection runs on its own strand, or on the
  // executor `connection_executor` gives.
  void start();
  // Graceful stop (thread-safe, idempotent).
  void stop();
  // Completes once `stop` was called and every connection has ended.
  boost::asio::awaitable<void> drained();
  // Closes every connection at once (thread-safe).
  void abort();

  // The port the listener is bound to.
  unsigned short port() const;
  // Connections currently open (WebSockets included).
  std::size_t connection_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvo::server
