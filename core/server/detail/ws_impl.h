// Private to the server: the Beast side of `WebSocket`.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>

#include "core/server/websocket.h"

namespace kelvo::server::detail {

// Something the server can ask to close when it stops.
class Closable {
 public:
  virtual ~Closable() = default;
  // Graceful: finish what is in flight, then close (called on any thread).
  virtual void shutdown() = 0;
  // At once (called on any thread).
  virtual void abort() = 0;
};

// Completes the opening handshake of `req` on `socket` and runs `task` on the
// resulting socket. `on_open` receives the socket's handle for shutdown while
// it is open. Returns when the task returns or the handshake fails.
boost::asio::awaitable<void> run_websocket(
    boost::asio::ip::tcp::socket socket,
    const boost::beast::http::request<boost::beast::http::empty_body>& req, UpgradeTask task,
    const std::function<void(std::shared_ptr<Closable>)>& on_open, const WebSocketLimits& limits);

}  // namespace kelvo::server::detail
