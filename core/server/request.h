// The request as handlers and layers see it: method, target, header fields,
// captured path parameters, extensions added by layers, and a body that is
// read only on demand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server/body.h"
#include "core/server/extensions.h"
#include "core/server/headers.h"
#include "core/server/method.h"

namespace kelvo::server {

// Path parameters as captured from the path: raw (still percent-encoded).
using PathParams = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request() = default;
  // `target` as for `set_target`.
  Request(Method method, std::string target, Headers headers = {});

  Method method = Method::Get;
  std::string target;    // path and query, as sent
  // The authority of an absolute-form target ("http://127.0.0.1:4747/x"):
  // it names the server in place of the `Host` header, which is then not
  // looked at. Empty (never an allowed host) when the scheme is not http.
  std::optional<std::string> authority;
  unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  PathParams params;
  Extensions extensions;

  // Sets `target` and `authority` from the request-target as sent: an
  // absolute-form target keeps only its path and query in `target`, "/"
  // when its path is empty; any other form is kept as it is.
  void set_target(std::string request_target);

  // The path of the target, without the query.
  std::string_view path() const;
  // The query after the first '?', or nothing when the target has no '?'.
  std::optional<std::string_view> query() const;
  // The raw value of a captured path parameter.
  std::optional<std::string_view> param(std::string_view name) const;

  // The most a handler may read from the body; set by the body-limit layer.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();

  void set_body(std::shared_ptr<BodySource> source) { body_ = std::move(source); }
  // Reads the whole body within `body_limit`. A second call fails: the body
  // is consumed by the first.
  boost::asio::awaitable<BodyResult> read_body();
  bool body_consumed() const { return body_consumed_; }

 private:
  std::shared_ptr<BodySource> body_;
  bool body_consumed_ = false;
};

}  // namespace kelvo::server
