/*
 * Performs HTTP exchanges and WebSocket conversations on private io_contexts that run only inside
 * the calling function, with no background thread. Http::send() chains connect, write and read as
 * callbacks, runs them to the end and shows the finished Reply to the process-wide observer before
 * returning it. A Ws starts its first read in the constructor; the read handler queues messages
 * and runs whenever next(), send_text() or the destructor runs the context. Nothing in Impl is
 * locked, so one Ws must be used by one thread at a time.
 */
#include "e2e/support/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace kelvo::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kGuard = std::chrono::seconds(60);

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::mutex observer_mu;
ReplyObserver observer;  // guarded by observer_mu

// The observer is copied under the lock and called outside it, so it may itself send requests or
// replace the observer without deadlocking on observer_mu. What it throws leaves through
// Http::send(), and the caller then gets no Reply.
void observe(const std::string& method, const std::string& target, const Reply& reply) {
  ReplyObserver seen;
  {
    std::lock_guard lock(observer_mu);
    seen = observer;
  }
  if (seen) seen(method, target, reply);
}

}  // namespace

void set_reply_observer(ReplyObserver o) {
  std::lock_guard lock(observer_mu);
  observer = std::move(o);
}

std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

boost::json::value Reply::json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) throw std::runtime_error("not JSON (status " + std::to_string(status) + "): " + body);
  return v;
}

boost::json::array Reply::array() const {
  auto v = json();
  if (!v.is_array()) throw std::runtime_error("not a JSON array (status " + std::to_string(status) + "): " + body);
  return std::move(v.as_array());
}

// Unlike json(), a body that does not parse is no error here.
std::string Reply::title() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto* t = v.as_object().if_contains("title");
  return t && t->is_string() ? std::string(t->as_string()) : "";
}

Http::Http(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

Reply Http::send(const std::string& method, const std::string& target, std::optional<std::string> body,
                 const HeaderList& headers) const {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, host_of(port_));
  req.set(http::field::connection, "close");
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  // insert() adds where set() would replace, so an Authorization header passed here goes out
  // beside the one made from token_.
  for (const auto& [n, v] : headers) req.insert(n, v);
  if (body) {
    req.body() = std::move(*body);
    req.prepare_payload();
  }

  Reply reply;
  beast::error_code failure;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default body limit, which would fail a large answer; the header may take up to 1
  // << 20 = 1,048,576 bytes.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1 << 20);
  // An answer to HEAD announces a body it does not carry.
  if (method == "HEAD") parser.skip(true);
  // Set once for the whole chain: connect, write and read share these 60 seconds.
  stream.expires_after(kGuard);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      // A server that answers before taking the whole body may close early;
      // its answer is still read below.
      (void)ec;
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { failure = ec; });
    });
  });
  // Returns once no handler is left, so the locals captured by reference outlive their callbacks.
  // `failure` then holds the result of the connect if that failed, otherwise of the read.
  io.run();
  if (failure) throw std::runtime_error(method + " " + target + " failed: " + failure.message());
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
  reply.body = std::move(res.body());
  observe(method, target, reply);
  return reply;
}

Reply Http::post(const std::string& target, const std::string& json) const {
  return send("POST", target, json, {{"Content-Type", "application/json"}});
}
Reply Http::put(const std::string& target, const std::string& json) const {
  return send("PUT", target, json, {{"Content-Type", "application/json"}});
}
Reply Http::patch(const std::string& target, const std::string& json) const {
  return send("PATCH", target, json, {{"Content-Type", "application/json"}});
}

struct Ws::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<WsFrame> frames;
  bool ended = false;

  // Each successful read starts the next, so one read is pending until an error sets `ended`. The
  // message type and data must be taken, and the buffer consumed, before that next read, which
  // would otherwise append to the old bytes.
  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      frames.push_back({ws.got_binary(), beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
      read_next();
    });
  }

  void write_text(const std::string& data) {
    ws.text(true);
    bool done = false;
    beast::error_code failure;
    ws.async_write(asio::buffer(data), [&](beast::error_code ec, std::size_t) {
      failure = ec;
      done = true;
    });
    // Running the context here can also complete the pending read; messages that arrive during the
    // write are queued for next(), not lost.
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    if (!done || failure) throw std::runtime_error("WebSocket write failed");
  }
};

Ws::Ws(std::uint16_t port, const std::string& target, const std::string& token) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  beast::get_lowest_layer(s.ws).expires_after(kGuard);
  beast::get_lowest_layer(s.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type res;
  beast::error_code ec;
  s.ws.handshake(res, host_of(port), target, ec);
  if (ec) {
    throw std::runtime_error("WebSocket handshake to " + target + " failed (" + std::to_string(res.result_int()) +
                             "): " + ec.message());
  }
  // Without this the handshake's deadline would stay on the stream and cut a quiet connection
  // after 60 seconds. From here on next() and write_text() bound their own waits.
  beast::get_lowest_layer(s.ws).expires_never();
  s.read_next();
}

// Closing the socket makes the pending read finish with an error, and the short run lets its
// handler, which writes to Impl, complete while Impl still exists. No WebSocket close frame is
// sent; the peer just sees the TCP connection end.
Ws::~Ws() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  impl_->io.run_for(std::chrono::milliseconds(200));
}

std::optional<WsFrame> Ws::next(std::chrono::milliseconds guard) {
  auto& s = *impl_;
  auto until = std::chrono::steady_clock::now() + guard;
  // Runs at most one handler per 50 ms slice and then checks again. Messages queued before the
  // connection ended are still handed out first. A guard of zero runs no I/O and can only return a
  // message that is already queued.
  while (s.frames.empty() && !s.ended && std::chrono::steady_clock::now() < until) {
    s.io.run_one_for(std::chrono::milliseconds(50));
  }
  if (s.frames.empty()) return std::nullopt;
  auto f = std::move(s.frames.front());
  s.frames.pop_front();
  return f;
}

void Ws::send_text(const std::string& text) { impl_->write_text(text); }

}  // namespace kelvo::e2e
