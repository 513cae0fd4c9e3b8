#include "core/api/pty_ws/socket.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/api/pty_ws/control.h"
#include "core/runtime/operators.h"
#include "core/server/extract.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::pty_ws {
namespace {

using boost::asio::awaitable;
using namespace runtime::operators;

// Output to the client. Returns when a frame cannot be sent; after the
// process's output has ended it waits until it is cancelled.
awaitable<void> pump_output(server::WebSocket& ws, runtime::Receiver<pty::Chunk>& rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* chunk = std::get_if<pty::Chunk>(&r)) {
      if (!co_await ws.send_binary(**chunk)) co_return;
      continue;
    }
    if (std::holds_alternative<runtime::Lagged>(r)) continue;  // the missed output is lost to this client
    break;  // Closed
  }
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

// Input from the client. Returns when the client leaves or the socket fails.
awaitable<void> pump_input(server::WebSocket& ws, std::shared_ptr<pty::Proc> proc) {
  for (;;) {
    auto m = co_await ws.receive();
    if (m.kind == server::WebSocket::Message::Kind::End) co_return;
    if (m.kind == server::WebSocket::Message::Kind::Text) {
      if (auto resize = parse_control(m.data)) {
        (void)proc->resize(std::max<std::uint16_t>(resize->cols, 2), std::max<std::uint16_t>(resize->rows, 2));
        continue;
      }
    }
    // Written by the process's own writer thread: a process that does not
    // read its input holds up this client only, never a runtime thread.
    (void)co_await proc->write_async(std::move(m.data));
  }
}

}  // namespace

awaitable<void> run_socket(server::WebSocket ws, std::shared_ptr<pty::Proc> proc) {
  auto sub = proc->subscribe();
  if (!sub.snapshot.empty() && !co_await ws.send_binary(sub.snapshot)) co_return;
  sub.snapshot = std::string();
  co_await (pump_output(ws, sub.receiver) || pump_input(ws, proc));
}

server::Response upgrade(const server::Request& req, const pty::Supervisor& supervisor) {
  if (auto rejected = server::check_websocket_handshake(req.method, req.headers)) {
    return server::Response::text(static_cast<std::uint16_t>(rejected->status), rejected->text);
  }
  auto id = server::path_param(req, "id");
  if (!id) return std::move(id).rejection();
  auto proc = supervisor.get(*id);
  if (!proc) return server::Response::empty(404);
  return server::Response::websocket(
      [proc](server::WebSocket ws) -> awaitable<void> { co_await run_socket(std::move(ws), proc); });
}

awaitable<server::Response> ws_handler(app::AppState state, server::Request& req) {
  if (!state.services) {
    // No services, so no process: the same answers as an unknown id.
    static const pty::Supervisor none;
    co_return upgrade(req, none);
  }
  co_return upgrade(req, state.services->sessions->pty());
}

}  // namespace kelvo::api::pty_ws
