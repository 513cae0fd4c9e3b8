#include "core/api/pty_ws/socket.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "core/agent/agent_control.h"
#include "core/api/pty_ws/control.h"
#include "core/runtime/operators.h"
#include "core/server/extract.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::pty_ws {
namespace {

using boost::asio::awaitable;
using namespace runtime::operators;

// What a client skipped ahead is sent before the output it goes on with: a
// full reset of its terminal, which then shows the scrollback as on attach.
constexpr std::string_view kReset = "\x1b" "c";

// Output to the client: everything waiting at each turn, as few frames as
// the cap allows. Returns when a frame cannot be sent; after the process's
// output has ended it waits until it is cancelled.
// How the output tells a client that reads slowly from one that stopped:
// by what the kernel says the client took, not by the frames the core got
// to send, which a loaded machine delays however well the client reads.
pty::DeliveryProbe delivery_probe(const server::WebSocket& ws) {
  return [counter = ws.send_counter()]() -> std::optional<pty::Delivery> {
    const auto count = counter();
    if (!count) return std::nullopt;
    return pty::Delivery{count->acked, count->unacked};
  };
}

awaitable<void> pump_output(server::WebSocket& ws, pty::Proc& proc, pty::ClientReceiver& rx) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* batch = std::get_if<pty::Batch>(&r)) {
      std::size_t begin = 0;
      for (const std::size_t end : frame_ends(*batch)) {
        parts.clear();
        for (std::size_t i = begin; i < end; ++i) parts.emplace_back(*(*batch)[i]);
        begin = end;
        const std::span<const std::string_view> frame(parts);
        if (!co_await ws.send_binary(frame)) co_return;
        // A batch may hold several windows: a client that takes it frame by
        // frame, slower than the stall time in all, still reads.
        rx.still_reading();
      }
      continue;
    }
    // Skipped ahead after it fell behind or stopped reading: the newest
    // output may begin inside an escape sequence or a redraw, which the
    // client's terminal would show garbled. It starts over as a client
    // that attached now: reset, then the scrollback, then what follows it.
    if (std::holds_alternative<runtime::Lagged>(r)) {
      pty::Attachment again = proc.reattach(delivery_probe(ws));
      rx = std::move(again.receiver);
      parts.assign({kReset, again.snapshot});
      const std::span<const std::string_view> frame(parts);
      if (!co_await ws.send_binary(frame)) co_return;
      continue;
    }
    break;  // Closed
  }
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

// Input from the client. Returns when the client leaves or the socket fails.
awaitable<void> pump_input(server::WebSocket& ws, std::shared_ptr<pty::Proc> proc,
                           const std::function<bool(std::string_view)>& typed) {
  for (;;) {
    auto m = co_await ws.receive();
    if (m.kind == server::WebSocket::Message::Kind::End) co_return;
    if (m.kind == server::WebSocket::Message::Kind::Text) {
      if (auto resize = parse_control(m.data)) {
        (void)proc->resize(std::max<std::uint16_t>(resize->cols, 2), std::max<std::uint16_t>(resize->rows, 2));
        continue;
      }
    }
    if (typed && has_user_keys(m.data) && typed(m.data)) continue;
    // Written by the process's own writer thread: a process that does not
    // read its input holds up this client only, never a runtime thread.
    (void)co_await proc->write_async(std::move(m.data));
  }
}

}  // namespace

std::vector<std::size_t> frame_ends(std::span<const pty::Chunk> reads, std::size_t max_frame) {
  std::vector<std::size_t> ends;
  std::size_t size = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (i > 0 && size + reads[i]->size() > max_frame) {
      ends.push_back(i);
      size = 0;
    }
    size += reads[i]->size();
  }
  if (!reads.empty()) ends.push_back(reads.size());
  return ends;
}

awaitable<void> run_socket(server::WebSocket ws, std::shared_ptr<pty::Proc> proc,
                           std::function<bool(std::string_view)> typed) {
  auto client = proc->attach(delivery_probe(ws));
  if (!client.snapshot.empty() && !co_await ws.send_binary(client.snapshot)) co_return;
  client.snapshot = std::string();
  co_await (pump_output(ws, *proc, client.receiver) || pump_input(ws, proc, typed));
}

server::Response upgrade(const server::Request& req, const pty::Supervisor& supervisor,
                         std::shared_ptr<sessions::Sessions> sessions, std::shared_ptr<agent::AgentControl> agents) {
  if (auto rejected = server::check_websocket_handshake(req.method, req.headers)) {
    return server::Response::text(static_cast<std::uint16_t>(rejected->status), rejected->text);
  }
  auto id = server::path_param(req, "id");
  if (!id) return std::move(id).rejection();
  auto proc = supervisor.get(*id);
  if (!proc) return server::Response::empty(404);
  std::function<bool(std::string_view)> typed;
  if (sessions && agents) {
    if (auto session_id = sessions->procs().session_of_agent(*proc)) {
      typed = [agents, id = std::move(*session_id), p = proc.get()](std::string_view keys) {
        return agents->typed(id, *p, keys);
      };
    }
  }
  return server::Response::websocket([proc, typed = std::move(typed)](server::WebSocket ws) -> awaitable<void> {
    co_await run_socket(std::move(ws), proc, typed);
  });
}

awaitable<server::Response> ws_handler(app::AppState state, server::Request& req) {
  if (!state.services) {
    // No services, so no process: the same answers as an unknown id.
    static const pty::Supervisor none;
    co_return upgrade(req, none);
  }
  co_return upgrade(req, state.services->sessions->pty(), state.services->sessions, state.services->agent);
}

}  // namespace kelvo::api::pty_ws
