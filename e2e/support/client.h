// HTTP and WebSocket clients that talk to a running core the way its
// clients do: over loopback TCP, with the bearer token, one request per
// connection. Every wait has a generous guard so that a broken core fails
// the test instead of hanging the suite.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::e2e {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  HeaderList headers;  // names lower-cased, in order
  std::string body;

  // The first header of this (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
  // The body parsed as JSON; throws when it is not.
  boost::json::value json() const;
  // The body as a JSON array (a copy, so that it can be the range of a
  // for loop over a reply that is itself a temporary).
  boost::json::array array() const;
  // The `title` of a problem document; "" when the body is none.
  std::string title() const;
};

class Http {
 public:
  // `token` empty: no Authorization header.
  Http(std::uint16_t port, std::string token);

  // One request. `body` absent: none is sent. `headers` are added as given
  // (a Content-Type among them is the only one sent).
  Reply send(const std::string& method, const std::string& target, std::optional<std::string> body = {},
             const HeaderList& headers = {}) const;

  Reply get(const std::string& target) const { return send("GET", target); }
  // A body with "Content-Type: application/json".
  Reply post(const std::string& target, const std::string& json) const;
  Reply put(const std::string& target, const std::string& json) const;
  Reply patch(const std::string& target, const std::string& json) const;
  // No body and no Content-Type.
  Reply post_empty(const std::string& target) const { return send("POST", target); }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::uint16_t port_;
  std::string token_;
};

// Sees every answer an `Http` receives, with the request's method and
// target; none when empty. Set between tests (the fixture checks each
// answer against the API document); any thread may call it.
using ReplyObserver = std::function<void(const std::string& method, const std::string& target, const Reply&)>;
void set_reply_observer(ReplyObserver observer);

struct WsFrame {
  bool binary = false;
  std::string data;
};

class Ws {
 public:
  // Connects and completes the WebSocket handshake; throws on failure.
  Ws(std::uint16_t port, const std::string& target, const std::string& token);
  ~Ws();
  Ws(const Ws&) = delete;
  Ws& operator=(const Ws&) = delete;

  // The next frame; nothing when the connection ended or the guard passed.
  std::optional<WsFrame> next(std::chrono::milliseconds guard = std::chrono::seconds(30));
  void send_text(const std::string& text);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::e2e
