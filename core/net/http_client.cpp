#include "core/net/http_client.h"

#include <optional>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/runtime/launch.h"

namespace kelvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

std::string host_and_port(const HttpRequest& r) {
  bool v6 = r.host.find(':') != std::string::npos;
  return (v6 ? "[" + r.host + "]" : r.host) + ":" + r.port;
}

// The cause told for a failed step: the three every caller tells apart, else
// the system's own words.
std::string cause_of(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == beast::error::timeout) return "timed out";
  if (ec.category() == http::make_error_code(http::error::need_more).category()) return "bad response";
  return ec.message();
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return true;
  }
  return false;
}

// The client context of every TLS exchange: the system's trust store, the
// peer always verified. Built once; OpenSSL contexts may be shared by
// connections on any thread.
asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    boost::system::error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(asio::ssl::verify_peer, ignored);
    return c;
  }();
  return ctx;
}

// The words of a failed handshake: the certificate verification's own
// reason when the peer was refused, else the TLS library's message.
std::string tls_cause(const boost::system::error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("TLS handshake failed: certificate verify failed: ") +
           X509_verify_cert_error_string(verify);
  }
  return "TLS handshake failed: " + ec.message();
}

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// One exchange over `stream` (a plain TCP stream, or TLS over one), run on a
// strand of its own: the stream's deadline timer completes on the stream's
// executor, which must not run beside the exchange's own steps on another
// thread of the pool.
template <class Stream>
awaitable<Result<HttpResponse>> exchange_on(Stream& stream, HttpRequest r) {
  const auto deadline = std::chrono::steady_clock::now() + r.timeout;
  const std::string where =
      r.method + (kIsTls<Stream> ? " https://" : " http://") + host_and_port(r) + r.target;
  boost::system::error_code ec;
  auto failed = [&] {
    // A deadline that passes inside a composed step (the connect over the
    // resolved endpoints) can surface as a plain cancellation.
    if (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
      ec = beast::error::timeout;
    }
    return Error(cause_of(ec)).context(where);
  };
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  auto& tcp = beast::get_lowest_layer(stream);

  asio::ip::tcp::resolver resolver(stream.get_executor());
  auto endpoints = co_await resolver.async_resolve(r.host, r.port, on_error);
  if (ec) co_return failed();

  if constexpr (kIsTls<Stream>) {
    // Server name indication and the name the certificate must carry.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), r.host.c_str())) {
      co_return Error("TLS setup failed: cannot set the server name").context(where);
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(r.host));
  }
  tcp.expires_at(deadline);
  co_await tcp.async_connect(endpoints, on_error);
  if (ec) co_return failed();
  if constexpr (kIsTls<Stream>) {
    tcp.expires_at(deadline);
    co_await stream.async_handshake(asio::ssl::stream_base::client, on_error);
    if (ec) {
      if (ec == beast::error::timeout) co_return failed();
      co_return Error(tls_cause(ec, stream.native_handle())).context(where);
    }
  }

  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  if (!has_header(r.headers, "Host")) req.set(http::field::host, host_and_port(r));
  for (const auto& [name, value] : r.headers) req.insert(name, value);
  req.body() = std::move(r.body);
  req.prepare_payload();
  tcp.expires_at(deadline);
  co_await http::async_write(stream, req, on_error);
  if (ec) co_return failed();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (r.method == "HEAD") parser.skip(true);
  // A server that closes without the TLS close notify after a complete
  // answer (delimited by its length) is common; the parser tells a torn
  // answer apart.
  auto forgive_truncation = [&] {
    if constexpr (kIsTls<Stream>) {
      if (ec == asio::ssl::error::stream_truncated && parser.is_done()) ec = {};
    }
  };
  auto close = [&] {
    boost::system::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  };
  tcp.expires_at(deadline);
  HttpResponse response;
  if (r.read_body && r.status_then_body) {
    co_await http::async_read_header(stream, buffer, parser, on_error);
    if (ec) co_return failed();
    response.status = parser.get().result_int();
    for (const auto& field : parser.get()) response.headers.emplace_back(field.name_string(), field.value());
    if (response.status >= 200 && response.status <= 299) {
      co_await http::async_read(stream, buffer, parser, on_error);
      forgive_truncation();
      if (ec) {
        response.body_error = failed();
      } else {
        response.body = std::move(parser.get().body());
      }
    }
    close();
    co_return response;
  }
  if (r.read_body) {
    co_await http::async_read(stream, buffer, parser, on_error);
  } else {
    co_await http::async_read_header(stream, buffer, parser, on_error);
  }
  forgive_truncation();
  if (ec) co_return failed();

  auto& res = parser.get();
  response.status = res.result_int();
  for (const auto& field : res) response.headers.emplace_back(field.name_string(), field.value());
  if (r.read_body) response.body = std::move(res.body());
  close();
  co_return response;
}

awaitable<Result<HttpResponse>> exchange(HttpRequest r) {
  auto ex = co_await asio::this_coro::executor;
  if (r.tls) {
    asio::ssl::stream<beast::tcp_stream> stream(ex, tls_context());
    co_return co_await exchange_on(stream, std::move(r));
  }
  beast::tcp_stream stream(ex);
  co_return co_await exchange_on(stream, std::move(r));
}

}  // namespace

awaitable<Result<HttpResponse>> http_request(HttpRequest r) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Result<HttpResponse>> out;
  // Named: the coroutine refers to the lambda, which lives as long as this
  // frame does.
  auto on_strand = [&]() -> awaitable<void> { out.emplace(co_await exchange(std::move(r))); };
  co_await runtime::launch(strand, on_strand(), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace kelvo::net
