// The Beast side of `WebSocket`: handshake, frames, and closing at shutdown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/server/detail/ws_impl.h"

namespace kelvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Every member is touched only on the connection's strand.
class WebSocket::Impl : public detail::Closable, public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  explicit Impl(asio::ip::tcp::socket socket) : ws_(std::move(socket)) {}

  // On the bare socket: the WebSocket layer keeps its own timer for the
  // closing handshake, and a plain socket costs less per frame.
  websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

  asio::awaitable<bool> send(std::string_view bytes, bool text) {
    if (closing_ || writing_) co_return false;
    writing_ = true;
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    writing_ = false;
    if (closing_) begin_close();
    co_return !ec;
  }

  asio::awaitable<Message> receive() {
    rbuf_.clear();
    auto [ec, n] = co_await ws_.async_read(rbuf_, kTuple);
    if (ec) co_return Message{};
    Message m;
    m.kind = ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary;
    m.data = beast::buffers_to_string(rbuf_.data());
    co_return m;
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      if (!self->writing_) self->begin_close();
    });
  }

  void abort() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 private:
  // A close frame ("going away"); the client's answer ends the pending read.
  void begin_close() {
    if (close_started_) return;
    close_started_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer rbuf_;
  bool closing_ = false;
  bool writing_ = false;
  bool close_started_ = false;
};

asio::awaitable<bool> WebSocket::send_text(std::string_view text) { return impl_->send(text, true); }

asio::awaitable<bool> WebSocket::send_binary(std::string_view bytes) { return impl_->send(bytes, false); }

asio::awaitable<bool> WebSocket::send_binary(std::span<const std::string_view> parts) {
  if (parts.size() == 1) co_return co_await impl_->send(parts[0], false);
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string joined;
  joined.reserve(size);
  for (std::string_view part : parts) joined.append(part);
  const std::string_view frame = joined;
  co_return co_await impl_->send(frame, false);
}

asio::awaitable<WebSocket::Message> WebSocket::receive() { return impl_->receive(); }

namespace detail {

asio::awaitable<void> run_websocket(asio::ip::tcp::socket socket,
                                    const beast::http::request<beast::http::empty_body>& req,
                                    UpgradeTask task,
                                    const std::function<void(std::shared_ptr<Closable>)>& on_open,
                                    const WebSocketLimits& limits) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(socket));
  auto& ws = impl->ws();
  // The protocol layer insists on naming a server; name ours rather than the
  // library's.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "kelvo-core"); }));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(limits.max_message);
  ws.write_buffer_bytes(limits.buffer);
  // One message is one frame: clients read each envelope or chunk whole.
  ws.auto_fragment(false);

  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;
  on_open(impl);
  co_await task(WebSocket(impl));
}

}  // namespace detail
}  // namespace kelvo::server
