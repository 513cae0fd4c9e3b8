// A server-side WebSocket connection as the WebSocket handlers see it.
//
// One task reads (`receive`) and at most one task writes (`send_*`) at a
// time; the two may run concurrently on the connection's executor. Pings are
// answered by the protocol layer and never surface here. The server asks
// every open socket to close (a close frame, code 1001) when it stops.
//
// Sends are coalesced: a send completes once its frame is queued in the
// connection's outgoing buffer (bounded by `WebSocketLimits::queue`; a full
// buffer makes the sender wait until the client reads), and frames queued
// while a write to the kernel is in flight leave together in the next one.
// A run of sends with no wait between them therefore costs one write. Frames
// leave in the order sent; when the task returns, the connection stays open
// until what it queued has been written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/server/headers.h"
#include "core/server/method.h"

namespace kelvo::server {

// What the client's host took of the bytes sent on a connection, as the
// kernel counts them: `acked`, every byte acknowledged so far (only grows);
// `unacked`, those handed to the kernel and not acknowledged yet. Counted
// by the kernel, so a core that runs late does not make a reading client
// look stopped. A client whose window is closed (it reads nothing) leaves
// `acked` still and `unacked` above zero.
struct SendCount {
  std::uint64_t acked = 0;
  std::uint64_t unacked = 0;
};
// Safe on any thread and at any time, also after the connection has
// closed (nothing then, as for a connection the kernel cannot count).
using SendCounter = std::function<std::optional<SendCount>()>;

class WebSocket {
 public:
  struct Message {
    enum class Kind {
      Text,
      Binary,
      End,  // close frame, end of stream, read error or shutdown
    };
    Kind kind = Kind::End;
    std::string data;
  };

  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Queues one frame, waiting only while the outgoing buffer is full. False
  // when the connection refused it (broken, closed, or closing for
  // shutdown); the frame is then not sent.
  boost::asio::awaitable<bool> send_text(std::string_view text);
  boost::asio::awaitable<bool> send_binary(std::string_view bytes);
  // Sends `parts`, in order, as one binary frame; like send_binary otherwise.
  boost::asio::awaitable<bool> send_binary(std::span<const std::string_view> parts);

  // The next data message from the client, or End.
  boost::asio::awaitable<Message> receive();

  // The kernel's count of what the client took (see `SendCount`).
  SendCounter send_counter() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// What an upgraded connection runs; it owns the socket until it returns.
using UpgradeTask = std::function<boost::asio::awaitable<void>(WebSocket)>;

// Limits on what a client may send, and the socket buffers.
struct WebSocketLimits {
  std::size_t max_message = 64u << 20;  // 67,108,864 bytes
  std::size_t max_frame = 16u << 20;    // 16,777,216 bytes
  std::size_t buffer = 128u << 10;
  // Outgoing bytes queued per connection before a sender waits (a frame
  // that starts below the bound is taken whole).
  std::size_t queue = 1u << 20;
};

// The opening-handshake checks made before a request is upgraded. Answers
// the rejection (plain text; 405 for a method other than GET, else 400) or
// nothing when the request may be upgraded. Only the first header of each
// name is looked at.
struct HandshakeRejection {
  unsigned status;
  std::string text;
};
std::optional<HandshakeRejection> check_websocket_handshake(Method method, const Headers& headers);

}  // namespace kelvo::server
