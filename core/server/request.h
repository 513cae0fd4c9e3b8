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
  Request(Method method, std::string target, Headers headers = {});

  Method method = Method::Get;
  std::string target;    // the request-target as sent: path and query
  unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  PathParams params;
  Extensions extensions;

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
