// A small HTTP/1.1 client: one request on a fresh plain-TCP connection (or
// a TLS one with `tls`), the whole answer read (or only its header), the
// connection closed.
//
// TLS: the server's certificate chain is checked against the system's trust
// store (OpenSSL's default paths, so `SSL_CERT_FILE` and `SSL_CERT_DIR` name
// others) and its name against `host`; the host name goes out as SNI. A
// failed handshake fails with the cause "TLS handshake failed: {reason}"
// (for a refused certificate the reason names the verification failure).
//
// Guarantees: never throws; the deadline `timeout` covers connecting,
// sending and reading the answer (name resolution of a host that is not an
// address literal runs before it, on Asio's resolver thread). Failures are
// an `Error` whose cause is one of
//   "connection refused"   nothing listens on the port;
//   "timed out"            the deadline passed first;
//   "bad response"         the answer is not HTTP/1 (or exceeds 8 MiB);
// or the system's message for anything else (an unknown host, a reset), with
// the context "{method} http://{host}:{port}{target}".
//
// Thread: any executor; the coroutine runs where it is awaited and shares
// nothing with other calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace kelvo::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::string port = "80";
  std::string target = "/";
  // Sent in order. Without a `Host` header one is sent: the host (in
  // brackets when it is an IPv6 address), ":" and the port.
  HttpHeaders headers;
  std::string body;  // sent with its Content-Length when not empty or not GET/HEAD
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // False: the exchange ends with the answer's header; the body is not read.
  bool read_body = true;
  // True (with `read_body`): the status and header are read first; the body
  // is then read only for a status from 200 to 299, and a failure while
  // reading it (a cut body, the deadline) is kept in
  // `HttpResponse::body_error` beside the status instead of failing the
  // request. So a caller tells "no answer" from "an answer it could not
  // read".
  bool status_then_body = false;
  // True: the exchange runs over TLS (https) instead of plain TCP.
  bool tls = false;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;
  // Only with `status_then_body`: why the body could not be read (the same
  // causes and context as a failed request); `body` is then empty.
  std::optional<Error> body_error;
};

boost::asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request);

}  // namespace kelvo::net
