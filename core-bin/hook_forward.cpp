#include "core-bin/hook_forward.h"

#include <unistd.h>

#include <cerrno>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/env.h"
#include "core/net/http_client.h"
#include "json/codec.h"

namespace kelvo::corebin {

using boost::asio::awaitable;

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
  t.host_header = u->encoded_host_and_port();
  t.path = u->encoded_target();
  if (t.path.empty()) t.path = "/";
  return t;
}

// A refused connection, a reset, a bad answer or the limit passing: all the
// same to a hook, which only waits for the answer's header.
awaitable<void> post_quietly(const Target& t, std::string body, std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.method = "POST";
  req.host = t.host;
  req.port = t.port;
  req.target = t.path;
  req.headers = {{"Host", t.host_header}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = limit;
  req.read_body = false;
  auto answer = co_await net::http_request(std::move(req));
  (void)answer;
}

}  // namespace

std::string hook_body(std::string_view payload) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::system::error_code ec;
  auto value = boost::json::parse(payload, ec, {}, options);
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
  co_await post_quietly(*target, hook_body(bytes), limit);
}

}  // namespace kelvo::corebin
