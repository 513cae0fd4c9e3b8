#include "core/api/events_ws/socket.h"

#include <string>
#include <variant>

#include "core/app/version.h"
#include "core/host/host_identity.h"
#include "core/runtime/operators.h"
#include "core/server/extract.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::api::events_ws {
namespace {

using boost::asio::awaitable;
using namespace runtime::operators;

types::EventEnvelope resync() { return types::EventEnvelope{0, now_ms(), types::ResyncEvent{}}; }

// Live envelopes to the client; returns when a frame cannot be sent or the
// bus is gone. A woken writer sends every envelope already waiting, back to
// back: the socket queues them and writes them together, so a burst costs
// one wake-up and one write per client, not one per envelope.
awaitable<void> pump_events(server::WebSocket& ws, runtime::Receiver<events::SharedEnvelope>& rx,
                            std::uint64_t last) {
  for (;;) {
    runtime::TryRecvResult<events::SharedEnvelope> r = runtime::Empty{};
    {
      auto waited = co_await rx.recv();
      std::visit([&](auto&& v) { r = std::move(v); }, std::move(waited));
    }
    for (; !std::holds_alternative<runtime::Empty>(r); r = rx.try_recv()) {
      if (auto* env = std::get_if<events::SharedEnvelope>(&r)) {
        // Already sent with the catch-up.
        if ((*env)->seq <= last) continue;
        last = (*env)->seq;
        if (!co_await ws.send_text((*env)->json())) co_return;
      } else if (std::holds_alternative<runtime::Lagged>(r)) {
        auto marker = resync();
        if (!co_await send_envelope(ws, marker)) co_return;
      } else {
        co_return;  // Closed: the bus is gone
      }
    }
  }
}

// Client frames are read and dropped; returns when the client leaves.
awaitable<void> drain_client(server::WebSocket& ws) {
  for (;;) {
    auto m = co_await ws.receive();
    if (m.kind == server::WebSocket::Message::Kind::End) co_return;
  }
}

}  // namespace

awaitable<bool> send_envelope(server::WebSocket& ws, const types::EventEnvelope& envelope) {
  std::string text = json::to_string(envelope);
  co_return co_await ws.send_text(text);
}

awaitable<void> run_socket(server::WebSocket ws, std::shared_ptr<events::EventBus> bus, types::HelloEvent hello,
                           std::optional<std::uint64_t> since) {
  auto sub = bus->subscribe_since(since);
  // Envelopes are named before they are awaited on: GCC 12 may destroy a
  // temporary of a co_await expression twice.
  types::EventEnvelope greeting{0, now_ms(), std::move(hello)};
  if (!co_await send_envelope(ws, greeting)) co_return;
  std::uint64_t last = since.value_or(0);
  // A `since` this run never gave (kept from an earlier run of the core,
  // whose numbering restarted) cannot be caught up from either: the client
  // hears it now, not when the next event happens, which on an idle core
  // may be never.
  const bool stale = since && *since >= sub.next_seq;
  if (sub.gap || stale) {
    auto marker = resync();
    if (!co_await send_envelope(ws, marker)) co_return;
    // The client refetches everything; every live envelope is news to it.
    last = 0;
  } else {
    for (const auto& held : sub.replay) {
      last = held.seq();
      const std::string text = held.json();
      if (!co_await ws.send_text(text)) co_return;
    }
  }
  sub.replay.clear();
  co_await (pump_events(ws, sub.receiver, last) || drain_client(ws));
}

server::Response upgrade(const server::Request& req, std::shared_ptr<events::EventBus> bus,
                         types::HelloEvent hello) {
  if (auto rejected = server::check_websocket_handshake(req.method, req.headers)) {
    return server::Response::text(static_cast<std::uint16_t>(rejected->status), rejected->text);
  }
  std::optional<std::uint64_t> since;
  server::Query query;
  query.optional("since", since);
  if (auto rejected = query.read(req)) return std::move(*rejected);
  return server::Response::websocket(
      [bus = std::move(bus), hello = std::move(hello), since](server::WebSocket ws) -> awaitable<void> {
        co_await run_socket(std::move(ws), bus, hello, since);
      });
}

awaitable<server::Response> handler(app::AppState state, server::Request& req) {
  co_return upgrade(req, state.events, types::HelloEvent{state.host->id, std::string(app::kVersion)});
}

}  // namespace kelvo::api::events_ws
