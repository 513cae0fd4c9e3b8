// The response a handler or layer answers with. The server adds the framing
// headers (Content-Length, Connection); everything else is the producer's.
//
// A body is either owned (`body`) or shared (`shared_body`): an immutable
// document kept by its producer for many answers (the session list) is sent
// from its own buffer, never copied per answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/page_allocator.h"
#include "core/server/headers.h"
#include "core/server/websocket.h"

namespace kelvo::server {

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body sent instead of `body` (which stays empty); kept
  // alive by the answer until it is written.
  std::shared_ptr<const PageString> shared_body;
  // Set only on a 101 answer: the server completes the WebSocket opening
  // handshake and hands the connection to this task.
  UpgradeTask upgrade;
  // Set by `internal_error`, which has logged the failure with its cause:
  // the request trace then adds no second error line for it. Never sent.
  bool failure_logged = false;

  // A status with neither body nor content type.
  static Response empty(std::uint16_t status);
  // A plain-text body ("text/plain; charset=utf-8").
  static Response text(std::uint16_t status, std::string body);
  // A JSON body ("application/json").
  static Response json(std::uint16_t status, std::string body);
  // The same with a shared body.
  static Response json(std::uint16_t status, std::shared_ptr<const PageString> body);
  // A WebSocket upgrade answered by `task`.
  static Response websocket(UpgradeTask task);
};

}  // namespace kelvo::server
