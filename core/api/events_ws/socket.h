// The event WebSocket: pushes every envelope published on the event bus to
// one client, as one compact JSON text frame each (`seq`, `ts`, `type`,
// `data`).
//
// The client first gets `hello` (seq 0: this core's host id and version).
// With `since` (the last seq it saw before reconnecting) it then gets the
// retained envelopes after it, or `resync` (seq 0) when they are no longer
// retained; then live envelopes. A client that falls more than 1024
// envelopes behind gets `resync` and continues. A `since` at or beyond this
// run's next number (kept from an earlier run of the core) gets `resync` at
// connect, and from then on every live envelope: the client refetches and
// is current.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "api-types/event.h"
#include "core/app/app_state.h"
#include "core/events/event_bus.h"
#include "core/server/request.h"
#include "core/server/response.h"
#include "core/server/websocket.h"

namespace kelvo::api::events_ws {

// GET /api/v1/ws/events: `upgrade` with the core's bus and its hello.
boost::asio::awaitable<server::Response> handler(app::AppState state, server::Request& req);

// Checks the handshake, then the query (`since`, optional, 0 to 2^64-1),
// and answers 101 with the connection's task started, or the plain-text
// rejection.
server::Response upgrade(const server::Request& req, std::shared_ptr<events::EventBus> bus,
                         types::HelloEvent hello);

// The connection's task: hello, catch-up, then live envelopes until the
// client leaves or a frame cannot be sent. Client frames are ignored.
boost::asio::awaitable<void> run_socket(server::WebSocket ws, std::shared_ptr<events::EventBus> bus,
                                        types::HelloEvent hello, std::optional<std::uint64_t> since);

// Writes one envelope as one text frame and waits until it is sent; false
// when the socket refused it.
boost::asio::awaitable<bool> send_envelope(server::WebSocket& ws, const types::EventEnvelope& envelope);

}  // namespace kelvo::api::events_ws
