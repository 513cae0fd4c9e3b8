// The HTTP/1.1 server: accepts connections on a bound listener and serves
// each with one `Service`, WebSocket upgrades included.
//
// The request header is read first and the service runs before any of the
// body is received: the body is read only when a handler asks for it (with
// "100 Continue" sent first when the client expects it), so layers can refuse
// a request without taking its body. A body left unread is drained when it is
// small, otherwise the connection is closed after the answer. An exception
// escaping the service ends its connection, never the process.
//
// Stopping is graceful: `stop` closes the listener and idle connections,
// lets requests in flight finish (then closes their connection), and sends
// every WebSocket a close frame; `drained` completes when every connection
// has ended. Whoever owns the deadline calls `abort` when it passes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "core/server/router.h"

namespace kelvo::server {

struct ServerOptions {
  // The most a request header may hold; larger answers 431.
  std::size_t header_limit = 64u << 10;
  // An unread body up to this size is read and dropped to keep the
  // connection; a larger one closes it.
  std::size_t drain_limit = 64u << 10;
  // How long a closing connection keeps reading an unread body, so that the
  // client sees the answer instead of a reset.
  std::chrono::milliseconds linger{2000};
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

  // Starts accepting; each connection runs on its own strand.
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
