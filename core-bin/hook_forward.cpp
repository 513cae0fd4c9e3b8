/*
 * Sends one hook event as a JSON POST and swallows failures of the request. `forward_hook` picks
 * the bytes, `parse_target` splits the URL, `hook_body` rewrites the JSON, and `post_quietly` runs
 * `post` in a race with a timer. A missing or unusable URL, or a failed read of standard input,
 * ends it early with nothing sent, and the caller gets no sign of it.
 */
#include "core-bin/hook_forward.h"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/env.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "json/codec.h"

namespace kelvo::corebin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using namespace runtime::operators;

namespace {

std::optional<std::string> read_stdin() {
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return all;
    } else if (errno != EINTR) {
      // Bytes read so far are dropped, so a broken read forwards nothing; EINTR just goes round
      // again.
      return std::nullopt;
    }
  }
}

struct Target {
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

std::optional<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http" || u->host().empty()) return std::nullopt;
  Target t;
  t.host = u->host_address();  // without the brackets of an IPv6 literal
  t.port = u->has_port() ? std::string(u->port()) : "80";
  // For host `[::1]` and port 4747, `host` is `::1` but this is `[::1]:4747`.
  t.host_header = u->encoded_host_and_port();
  t.path = u->encoded_target();
  if (t.path.empty()) t.path = "/";
  return t;
}

awaitable<void> post(const Target& t, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  beast::tcp_stream stream(ex);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  // The answer counts as complete after its headers, whatever body they announce; its status is
  // not looked at.
  answer.skip(true);
  co_await http::async_read_header(stream, buffer, answer, asio::use_awaitable);
}

awaitable<void> post_quietly(const Target& t, std::string body) {
  try {
    co_await post(t, std::move(body));
  } catch (const std::exception&) {
    // A refused connection, a reset or a bad answer: all the same to a hook.
  }
}

}  // namespace

std::string hook_body(std::string_view payload) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::system::error_code ec;
  auto value = boost::json::parse(payload, ec, {}, options);
  // Nesting deeper than 128 lands here, as do malformed text and empty input.
  if (ec) return "{}";
  // Written anew in the one canonical form: keys sorted at every depth.
  return json::to_string(value);
}

awaitable<void> forward_hook(std::optional<std::string> payload, std::chrono::milliseconds limit) {
  auto url = env_text("KELVO_HOOK_URL");
  if (!url) co_return;
  std::string bytes;
  if (payload && !payload->empty()) {
    bytes = std::move(*payload);
  } else {
    auto in = read_stdin();
    if (!in) co_return;
    bytes = std::move(*in);
  }
  auto target = parse_target(*url);
  if (!target) co_return;
  // The limit starts only here, so waiting for standard input does not count. `target` stays in
  // this frame while `post_quietly` holds a reference to it.
  co_await (post_quietly(*target, hook_body(bytes)) || runtime::sleep_for(limit));
}

}  // namespace kelvo::corebin
