// How a handler receives the body of its request.
//
// The server reads only the request header before routing; the body stays on
// the connection until a handler asks for it, so the guards and the principal
// check can refuse a request without receiving its body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace kelvo::server {

struct BodyError {
  enum class Kind {
    TooLarge,  // longer than the limit the request carries
    Failed,    // the connection failed while the body was received
    Busy,      // the server holds as many bodies as it may at once
  };
  Kind kind;
  std::string reason;  // for Failed: what went wrong
};

// The body's bytes, or why they could not be had.
using BodyResult = std::variant<std::string, BodyError>;

// The source of one request's body; implemented by the connection that read
// the header, or by a fixed string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, failing with TooLarge as soon as it is known to
  // exceed `limit` bytes. Called at most once.
  virtual boost::asio::awaitable<BodyResult> read(std::size_t limit) = 0;
};

// A body held in memory (for requests built in-process).
std::shared_ptr<BodySource> fixed_body(std::string bytes);

}  // namespace kelvo::server
