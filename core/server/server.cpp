#include "core/server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "core/log/log.h"
#include "core/runtime/launch.h"
#include "core/server/detail/ws_impl.h"

namespace kelvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using HeaderParser = http::request_parser<http::empty_body>;

// After a body this large is let go, free heap pages go back to the system:
// a burst of large bodies must not leave the core big for good.
constexpr std::size_t kTrimAfter = 1u << 20;

// What a connection reads at a time while it waits for a request to begin.
constexpr std::size_t kFirstRead = 4096;

// A handler bug: the connection ends, the core goes on.
void log_exception(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  log::error("kelvo_core::http", "request handler failed; connection closed", {{"error", what}});
}

}  // namespace

struct Server::Shared : std::enable_shared_from_this<Server::Shared> {
  Shared(tcp::acceptor a, Service s, ServerOptions o)
      : port(a.local_endpoint().port()),
        strand(asio::make_strand(a.get_executor())),
        acceptor(std::move(a)),
        service(std::move(s)),
        options(std::move(o)),
        drained(strand, 1) {}

  unsigned short port;
  asio::strand<asio::any_io_executor> strand;  // the accept loop and the listener
  tcp::acceptor acceptor;
  Service service;
  ServerOptions options;
  WebSocketLimits ws_limits;

  std::mutex mu;
  bool stopping = false;
  bool accepting = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<detail::Closable>> open;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> drained;
  bool drained_signalled = false;
  // Body bytes counted against `options.body_budget`, over all connections
  // (atomic: every connection's executor counts here).
  std::atomic<std::size_t> body_bytes{0};

  // Counts `n` more body bytes; false, counting nothing, when they do not fit.
  bool take_body_bytes(std::size_t n) {
    std::size_t have = body_bytes.load();
    do {
      if (n > options.body_budget || have > options.body_budget - n) return false;
    } while (!body_bytes.compare_exchange_weak(have, have + n));
    return true;
  }
  void give_back_body_bytes(std::size_t n) { body_bytes.fetch_sub(n); }

  std::uint64_t add(std::weak_ptr<detail::Closable> c) {
    std::lock_guard lock(mu);
    open.emplace(next_id, std::move(c));
    return next_id++;
  }
  void replace(std::uint64_t id, std::weak_ptr<detail::Closable> c) {
    std::lock_guard lock(mu);
    if (auto it = open.find(id); it != open.end()) it->second = std::move(c);
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    open.erase(id);
    maybe_signal_drained();
  }
  // Under `mu`.
  void maybe_signal_drained() {
    if (stopping && !accepting && open.empty() && !drained_signalled) {
      drained_signalled = true;
      drained.try_send(boost::system::error_code{});
    }
  }
};

namespace {

// One HTTP connection, from its first request to its close or upgrade.
class Connection : public detail::Closable, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared)
      : executor_(socket.get_executor()), stream_(std::move(socket)), shared_(std::move(shared)) {}

  void set_id(std::uint64_t id) { id_ = id; }

  asio::awaitable<void> run() {
    try {
      co_await serve();
    } catch (...) {
      log_exception(std::current_exception());
      if (shared_->options.on_exception) shared_->options.on_exception(std::current_exception());
    }
    release_body_bytes();
    if (!upgraded_) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    }
    shared_->remove(id_);
  }

  void shutdown() override {
    asio::post(executor_, [self = shared_from_this()] {
      self->stopping_ = true;
      // Upgraded after the server took its list of open connections: the
      // socket is closed here instead.
      if (self->ws_) self->ws_->shutdown();
      if (self->waiting_for_request_ && !self->upgraded_) {
        // The connection may have ended and closed its socket since: a
        // cancel then has nothing to do, and must not throw on this thread.
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
      }
    });
  }

  void abort() override {
    asio::post(executor_, [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->ws_) self->ws_->abort();
      if (self->upgraded_) return;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

  // Reads the body of the current request for its handler.
  asio::awaitable<BodyResult> read_body(std::size_t limit) {
    auto& hp = *header_;
    if (hp.is_done()) {
      body_ = BodyState::Read;
      co_return std::string();
    }
    const auto len = hp.content_length();
    if (len && *len > limit) co_return BodyError{BodyError::Kind::TooLarge, {}};
    // A body of known length is counted whole before any of it is taken.
    if (len && !count_body_bytes(*len)) co_return BodyError{BodyError::Kind::Busy, {}};
    stream_.expires_after(shared_->options.body_timeout);
    if (expects_continue_ && !sent_continue_) {
      sent_continue_ = true;
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(stream_, cont, kTuple);
      if (ec) {
        body_ = BodyState::Broken;
        co_return BodyError{BodyError::Kind::Failed, ec.message()};
      }
    }
    body_ = BodyState::Broken;  // until the read completes
    http::request_parser<http::string_body> parser(std::move(hp));
    parser.body_limit(limit);
    // What ends the read after a step of the parser: its error, or a
    // chunked body (counted as it grows) past what the server takes.
    const auto stop = [&](const beast::error_code& ec) -> std::optional<BodyError> {
      if (ec == http::error::body_limit) return BodyError{BodyError::Kind::TooLarge, {}};
      if (ec) return BodyError{BodyError::Kind::Failed, ec.message()};
      if (!len && !count_body_bytes(parser.get().body().capacity())) return BodyError{BodyError::Kind::Busy, {}};
      return std::nullopt;
    };
    // The part already read with the header (often all of a small body) is
    // taken here; the socket is read only for the rest.
    for (bool more = buffer_.size() > 0; more && !parser.is_done();) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (auto stopped = stop(ec)) {
        stream_.expires_never();
        co_return std::move(*stopped);
      }
      more = used > 0 && buffer_.size() > 0;
    }
    while (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
      if (auto stopped = stop(ec)) {
        stream_.expires_never();
        co_return std::move(*stopped);
      }
    }
    stream_.expires_never();
    body_ = BodyState::Read;
    co_return std::move(parser.get().body());
  }

 private:
  enum class BodyState { Unread, Read, Broken };

  class Body final : public BodySource {
   public:
    explicit Body(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
    asio::awaitable<BodyResult> read(std::size_t limit) override {
      co_return co_await conn_->read_body(limit);
    }

   private:
    std::shared_ptr<Connection> conn_;
  };

  asio::awaitable<void> serve() {
    // (GCC 12 miscompiles a co_await in a loop condition.)
    for (;;) {
      if (stopping_) co_return;
      const bool more = co_await serve_one();
      if (!more) co_return;
    }
  }

  // Reads the next request's header. A kept-alive connection waits up to the
  // idle limit for its first byte, then the header limit for the rest; a
  // new connection has the header limit for all of it.
  asio::awaitable<beast::error_code> wait_for_request() {
    if (served_ > 0 && buffer_.size() == 0) {
      stream_.expires_after(shared_->options.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), kTuple);
      if (ec) co_return ec;
      buffer_.commit(n);
    }
    // A header already whole in the buffer (a request usually comes in one
    // piece) is parsed here: the operation below would complete through the
    // scheduler, a turn of the event loop per request for nothing.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(header_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) {
        // The idle limit ends with the header: no limit runs while the
        // handler works and its answer is written.
        stream_.expires_never();
        co_return ec;
      }
    }
    stream_.expires_after(shared_->options.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *header_, kTuple);
    stream_.expires_never();
    co_return ec;
  }

  // Serves one request; false when the connection is to end.
  asio::awaitable<bool> serve_one() {
    header_.emplace();
    header_->header_limit(static_cast<std::uint32_t>(shared_->options.header_limit));
    header_->body_limit(boost::none);
    body_ = BodyState::Unread;
    sent_continue_ = false;

    waiting_for_request_ = true;
    auto ec = co_await wait_for_request();
    waiting_for_request_ = false;
    if (ec) {
      // Past a time limit the socket is closed already: nothing to answer.
      if (ec == http::error::header_limit) {
        co_await write_error(431);
      } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                 ec != asio::error::eof && ec != asio::error::connection_reset && ec != beast::error::timeout &&
                 buffer_.size() > 0) {
        co_await write_error(400);
      }
      co_return false;
    }
    ++served_;

    const auto& msg = header_->get();
    // Two Host fields name two servers: which one counts would be up to
    // whoever reads them (a proxy routing by one, the host check judging
    // the other), so the request is not served at all.
    if (msg.count(http::field::host) > 1) {
      co_await write_error(400);
      if (!header_->is_done()) co_await linger();
      co_return false;
    }
    Request req;
    req.method = parse_method(msg.method_string()).value_or(Method::Other);
    req.set_target(std::string(msg.target()));
    req.version = msg.version();
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    expects_continue_ = msg.version() >= 11 && ascii_iequals(req.headers.first("expect").value_or(""), "100-continue");
    req.set_body(std::make_shared<Body>(shared_from_this()));
    bool client_keep_alive = msg.keep_alive();

    Response res = co_await shared_->service(req);

    if (res.upgrade && res.status == 101) {
      auto self = shared_from_this();
      auto on_open = [self](std::shared_ptr<detail::Closable> ws) {
        self->ws_ = ws;
        self->shared_->replace(self->id_, ws);
        if (self->stopping_) ws->shutdown();
      };
      auto upgrade_req = header_->release();
      upgraded_ = true;
      co_await detail::run_websocket(stream_.release_socket(), upgrade_req, std::move(res.upgrade), on_open,
                                     shared_->ws_limits);
      co_return false;
    }

    bool keep_alive = client_keep_alive && !stopping_ && body_ != BodyState::Broken;
    bool unread = body_ == BodyState::Unread && !header_->is_done();
    bool drain = false;
    if (unread) {
      auto len = header_->content_length();
      // A client waiting for "100 Continue" may never send the body.
      drain = !(expects_continue_ && !sent_continue_) && len && *len <= shared_->options.drain_limit;
      if (!drain) keep_alive = false;
    }

    const bool written = co_await write_response(req, std::move(res), keep_alive);
    // The handler is done and its answer sent: its body's bytes are free.
    release_body_bytes();
    if (!written) co_return false;

    if (drain && keep_alive) {
      http::request_parser<http::string_body> rest(std::move(*header_));
      rest.body_limit(shared_->options.drain_limit);
      stream_.expires_after(shared_->options.body_timeout);
      auto [dec, dn] = co_await http::async_read(stream_, buffer_, rest, kTuple);
      stream_.expires_never();
      if (dec) co_return false;
    }
    if (!keep_alive) {
      if (unread || body_ == BodyState::Broken) co_await linger();
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return false;
    }
    co_return true;
  }

  // Counts the current body as `total` bytes against the server's budget.
  bool count_body_bytes(std::size_t total) {
    if (total <= body_bytes_) return true;
    if (!shared_->take_body_bytes(total - body_bytes_)) return false;
    body_bytes_ = total;
    return true;
  }

  void release_body_bytes() {
    if (body_bytes_ == 0) return;
    shared_->give_back_body_bytes(body_bytes_);
    const bool large = body_bytes_ >= kTrimAfter;
    body_bytes_ = 0;
    if (large) ::malloc_trim(0);
  }

  asio::awaitable<bool> write_response(const Request& req, Response res, bool keep_alive) {
    if (res.shared_body) {
      // Sent from the shared buffer itself; `res` keeps it alive meanwhile.
      const PageString& shared = *res.shared_body;
      http::response<http::span_body<const char>> out{static_cast<http::status>(res.status), req.version};
      const std::size_t size = shared.size();
      out.body() = {shared.data(), size};
      co_return co_await write_message(req, res, out, size, keep_alive);
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), req.version};
    const std::size_t size = res.body.size();
    out.body() = std::move(res.body);
    co_return co_await write_message(req, res, out, size, keep_alive);
  }

  // Frames and writes `out`, whose body (of `size` bytes) is set: a HEAD
  // answer or a bodiless status sends the header only.
  template <class Body>
  asio::awaitable<bool> write_message(const Request& req, const Response& res, http::response<Body>& out,
                                      std::size_t size, bool keep_alive) {
    for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
    out.keep_alive(keep_alive);
    unsigned s = res.status;
    bool bodiless_status = (s >= 100 && s < 200) || s == 204 || s == 304;
    bool head = req.method == Method::Head;
    if (!bodiless_status) out.content_length(size);
    http::response_serializer<Body> sr{out};
    beast::error_code ec;
    if (bodiless_status || head) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, sr, kTuple);
    }
    co_return !ec;
  }

  asio::awaitable<void> write_error(unsigned status) {
    http::response<http::string_body> out{static_cast<http::status>(status), 11};
    out.keep_alive(false);
    out.content_length(0);
    co_await http::async_write(stream_, out, kTuple);
  }

  // Half-closes and reads what the client still sends, for a bounded time,
  // so that the answer is not lost to a reset caused by unread data.
  asio::awaitable<void> linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream_.expires_after(shared_->options.linger);
    std::array<char, 16384> scratch{};
    for (;;) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
    }
    stream_.expires_never();
  }

  asio::any_io_executor executor_;  // the connection's: one piece of work at a time
  beast::tcp_stream stream_;        // moved out by an upgrade
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Shared> shared_;
  std::uint64_t id_ = 0;
  bool upgraded_ = false;
  std::shared_ptr<detail::Closable> ws_;  // once upgraded and open
  std::optional<HeaderParser> header_;
  BodyState body_ = BodyState::Unread;
  bool expects_continue_ = false;
  bool sent_continue_ = false;
  bool stopping_ = false;
  bool waiting_for_request_ = false;
  std::uint64_t served_ = 0;      // requests whose header was read
  std::size_t body_bytes_ = 0;    // of the current request, counted against the budget
};

// Keeps the connection alive for as long as it runs.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn) { co_await conn->run(); }

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
  for (;;) {
    const auto& choose = shared->options.connection_executor;
    asio::any_io_executor conn_ex =
        choose ? choose() : asio::any_io_executor(asio::make_strand(shared->acceptor.get_executor()));
    auto [ec, socket] = co_await shared->acceptor.async_accept(conn_ex, kTuple);
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopping) break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) break;
      // Out of descriptors or a connection reset before it was taken: wait a
      // moment rather than spin.
      asio::steady_timer pause(shared->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), shared);
    conn->set_id(shared->add(conn));
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopping) conn->shutdown();
    }
    runtime::launch(conn_ex, run_connection(std::move(conn)), [](std::exception_ptr e) {
      if (e) log_exception(e);
    });
  }
  beast::error_code ignored;
  shared->acceptor.close(ignored);
  std::lock_guard lock(shared->mu);
  shared->accepting = false;
  shared->maybe_signal_drained();
}

}  // namespace

Server::Server(tcp::acceptor acceptor, Service service, ServerOptions options)
    : shared_(std::make_shared<Shared>(std::move(acceptor), std::move(service), std::move(options))) {}

Server::~Server() { abort(); }

void Server::start() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->accepting || shared_->stopping) return;
    shared_->accepting = true;
  }
  runtime::launch(shared_->strand, accept_loop(shared_), [](std::exception_ptr e) {
    if (e) log_exception(e);
  });
}

void Server::stop() {
  std::vector<std::shared_ptr<detail::Closable>> open;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    shared_->stopping = true;
    for (auto& [id, weak] : shared_->open) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    shared_->maybe_signal_drained();
  }
  asio::post(shared_->strand, [shared = shared_] {
    beast::error_code ignored;
    shared->acceptor.cancel(ignored);
    shared->acceptor.close(ignored);
  });
  for (auto& c : open) c->shutdown();
}

void Server::abort() {
  stop();
  std::vector<std::shared_ptr<detail::Closable>> open;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& [id, weak] : shared_->open) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->abort();
}

asio::awaitable<void> Server::drained() {
  co_await shared_->drained.async_receive(kTuple);
  // Leave the signal for any later waiter.
  shared_->drained.try_send(boost::system::error_code{});
}

unsigned short Server::port() const { return shared_->port; }

std::size_t Server::connection_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open.size();
}

}  // namespace kelvo::server
