// The Beast side of `WebSocket`: handshake, frames, and closing at shutdown.
//
// Outgoing bytes are coalesced. Every write — our data frames and the
// protocol layer's own (the handshake answer, pongs, the close frame) — is
// appended whole to the connection's outgoing buffer, in the order made;
// while one write to the kernel is in flight, later frames gather behind it
// and leave together in the next. A data frame is framed here (server frames
// are unmasked and never compressed: no extension is ever agreed) rather
// than by the protocol layer, so queuing it costs a copy, not an operation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>

#include "core/server/detail/send_count.h"
#include "core/server/detail/ws_impl.h"

namespace kelvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// A write buffer larger than this is let go once a write much smaller than
// it has gone out: a connection that keeps sending bursts keeps its buffers
// warm (growing a fresh one per burst costs page faults and copies), and a
// burst does not keep its size per connection once traffic is back to
// small.
constexpr std::size_t kBufferKept = 64u << 10;

// The byte stream under the WebSocket protocol layer: reads go straight to
// the socket; a write is appended to the outgoing buffer and completes at
// once (through the executor, never inline), and the buffer goes to the
// kernel in one write while the previous one is not in flight. Everything
// here runs on the connection's executor, one piece of work at a time.
class OutStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit OutStream(tcp::socket socket)
      : socket_(std::move(socket)),
        count_(std::make_shared<SendCountSlot>(socket_.native_handle())),
        changed_(socket_.get_executor()) {
    changed_.expires_at(asio::steady_timer::time_point::max());
  }
  ~OutStream() { count_->forget(); }
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;

  // The kernel's count of what the client took; forgotten before any close
  // of ours (the protocol layer closes the socket itself only after its
  // closing handshake timed out, when nobody sends any more).
  std::shared_ptr<const SendCountSlot> send_count() const { return count_; }
  void forget_descriptor() { count_->forget(); }

  // Held for as long as a write is in flight, so that the socket and the
  // buffers outlive it; set before the first write.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The protocol layer's writes: taken whole, whatever the buffer holds
  // (they are the handshake answer and control frames, all small), so that
  // none is ever split by a data frame.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec = error_;
          std::size_t n = 0;
          if (!ec) {
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
              asio::const_buffer piece(*it);
              pending_.append(static_cast<const char*>(piece.data()), piece.size());
              n += piece.size();
            }
            schedule_write();
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Bytes queued and not yet handed to the kernel.
  std::size_t queued() const { return pending_.size(); }
  // The first write failure; from then on nothing is written.
  beast::error_code error() const { return error_; }
  bool drained() const { return error_ || (!writing_ && pending_.empty()); }

  // Appends one unfragmented data frame made of `parts`.
  void append_frame(bool text, std::span<const std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::array<char, 10> head{};
    head[0] = static_cast<char>(0x80 | (text ? 0x1 : 0x2));  // final frame, opcode
    std::size_t len = 2;
    if (n < 126) {
      head[1] = static_cast<char>(n);
    } else if (n <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<char>(n >> 8);
      head[3] = static_cast<char>(n);
      len = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
      len = 10;
    }
    pending_.append(head.data(), len);
    for (auto p : parts) pending_.append(p);
    schedule_write();
  }

  // Waits until a write to the kernel ends (or `wake` is called).
  // Throws `operation_aborted` when the task was cancelled before it.
  asio::awaitable<void> wait_change() {
    ++waiters_;
    struct Leave {
      std::size_t& n;
      ~Leave() { --n; }
    } leave{waiters_};
    [[maybe_unused]] auto [ec] = co_await changed_.async_wait(kTuple);
  }
  // Ends every `wait_change` now.
  void wake() {
    if (waiters_ > 0) changed_.cancel();
  }

  // Calls `f` once everything queued has been written (or writing failed).
  template <class F>
  void when_drained(F f) {
    if (drained()) {
      f();
      return;
    }
    ++waiters_;
    changed_.async_wait([this, f = std::move(f)](beast::error_code) mutable {
      --waiters_;
      when_drained(std::move(f));
    });
  }

 private:
  // The write starts after whatever the current handler queues next, so
  // that a run of frames leaves in one write.
  void schedule_write() {
    if (writing_ || write_scheduled_ || error_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    write_scheduled_ = true;
    asio::defer(socket_.get_executor(), [this, keep = std::move(keep)] {
      write_scheduled_ = false;
      start_write();
    });
  }

  void start_write() {
    if (writing_ || pending_.empty() || error_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    std::swap(pending_, inflight_);
    writing_ = true;
    asio::async_write(socket_, asio::buffer(inflight_),
                      [this, keep = std::move(keep)](beast::error_code ec, std::size_t n) {
                        writing_ = false;
                        inflight_.clear();
                        if (inflight_.capacity() > kBufferKept && inflight_.capacity() / 4 > n) {
                          std::string().swap(inflight_);
                        }
                        if (ec) {
                          error_ = ec;
                          std::string().swap(pending_);
                        } else {
                          start_write();
                        }
                        wake();
                      });
  }

  tcp::socket socket_;
  std::shared_ptr<SendCountSlot> count_;
  std::weak_ptr<void> owner_;
  std::string pending_;   // queued behind the write in flight
  std::string inflight_;  // being written
  bool writing_ = false;
  bool write_scheduled_ = false;
  beast::error_code error_;
  asio::steady_timer changed_;  // never expires: cancelled to wake its waiters
  std::size_t waiters_ = 0;
};

// The protocol layer's last step before closing the socket: what is queued
// (the close frame among it) goes out first.
template <class Handler>
void async_teardown(beast::role_type role, OutStream& stream, Handler&& handler) {
  stream.when_drained([&stream, role, h = std::forward<Handler>(handler)]() mutable {
    stream.forget_descriptor();
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace detail

// Every member is touched only on the connection's executor.
class WebSocket::Impl : public detail::Closable, public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  Impl(tcp::socket socket, std::size_t queue_limit) : ws_(std::move(socket)), queue_limit_(queue_limit) {}

  // On the bare socket (under the outgoing buffer): the WebSocket layer
  // keeps its own timer for the closing handshake, and a plain socket costs
  // less per frame.
  websocket::stream<detail::OutStream>& ws() { return ws_; }
  detail::OutStream& out() { return ws_.next_layer(); }

  // One frame of `parts`, or of `single` when `parts` is empty.
  asio::awaitable<bool> send(std::string_view single, std::span<const std::string_view> parts, bool text) {
    if (parts.empty()) parts = std::span<const std::string_view>(&single, 1);
    if (closing_ || writing_) co_return false;
    bool ok = false;
    writing_ = true;
    {
      // Also when a cancelled wait throws.
      struct Done {
        bool& writing;
        ~Done() { writing = false; }
      } done{writing_};
      // A full buffer makes the sender wait for the client to read: only
      // this connection's writer is held back.
      bool cancelled = false;
      while (out().queued() >= queue_limit_ && !out().error() && !closing_ && ws_.is_open()) {
        co_await out().wait_change();
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
          cancelled = true;
          break;
        }
      }
      // The protocol layer may have begun closing (the client's close
      // frame, a protocol error): no data frame may follow its close frame.
      ok = !cancelled && !closing_ && ws_.is_open() && !out().error();
      if (ok) out().append_frame(text, parts);
    }
    if (closing_) begin_close();
    co_return ok;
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

  // Until everything queued has been written or writing failed.
  asio::awaitable<void> drain() {
    while (!out().drained()) co_await out().wait_change();
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      if (!self->writing_) {
        self->begin_close();
      } else {
        self->out().wake();  // a sender waiting for room gives up and closes
      }
    });
  }

  void abort() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      beast::error_code ignored;
      self->out().forget_descriptor();
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 private:
  // A close frame ("going away"), queued after every frame sent before it;
  // the client's answer ends the pending read.
  void begin_close() {
    if (close_started_) return;
    close_started_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<detail::OutStream> ws_;
  std::size_t queue_limit_;
  beast::flat_buffer rbuf_;
  bool closing_ = false;
  bool writing_ = false;
  bool close_started_ = false;
};

asio::awaitable<bool> WebSocket::send_text(std::string_view text) { return impl_->send(text, {}, true); }

asio::awaitable<bool> WebSocket::send_binary(std::string_view bytes) { return impl_->send(bytes, {}, false); }

asio::awaitable<bool> WebSocket::send_binary(std::span<const std::string_view> parts) {
  // An empty list is an empty frame, as an empty single part would be.
  return impl_->send({}, parts, false);
}

asio::awaitable<WebSocket::Message> WebSocket::receive() { return impl_->receive(); }

SendCounter WebSocket::send_counter() const {
  return [slot = impl_->out().send_count()] { return slot->look(); };
}

namespace detail {

asio::awaitable<void> run_websocket(asio::ip::tcp::socket socket,
                                    const beast::http::request<beast::http::empty_body>& req,
                                    UpgradeTask task,
                                    const std::function<void(std::shared_ptr<Closable>)>& on_open,
                                    const WebSocketLimits& limits) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(socket), limits.queue);
  impl->out().set_owner(impl);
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
  // A task's last frames are on their way when it returns: the connection
  // stays open (and known to the server's shutdown) until they are written.
  co_await impl->drain();
}

}  // namespace detail
}  // namespace kelvo::server
