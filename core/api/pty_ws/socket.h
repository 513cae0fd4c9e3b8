// The terminal WebSocket: one client attached to one process running in a
// pseudo-terminal. The client first gets what the terminal has shown so
// far, then everything the process writes, exactly as read, in binary
// frames: each holds the output gathered while the previous one was being
// sent, up to `kMaxFrame` bytes. A client that keeps reading gets every
// byte, however slowly it reads (the others wait for it once it is a few
// windows behind: see pty::Output). Whether it still reads is what its
// connection says, as the kernel counts it: any byte it takes, however
// late the core or the client get to run. One that stopped reading (its
// connection held bytes and took none for the stall time) is skipped ahead
// and holds nobody until it reads again; it then gets a terminal reset
// ("\x1bc") and the scrollback as on attach, and goes on from there. The
// scrollback a client gets starts at a line (`pty::Attachment`). What the
// client sends is typed into the terminal, except a resize control
// message (control.h).
// The socket outlives the process and never stops it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/app/app_state.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/server/request.h"
#include "core/server/response.h"
#include "core/server/websocket.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::agent {
class AgentControl;
}

namespace kelvo::api::pty_ws {

// GET /api/v1/ws/pty/{id}: `upgrade` with the session core's supervisor.
boost::asio::awaitable<server::Response> ws_handler(app::AppState state, server::Request& req);

// Checks the handshake, then the path parameter `id`, then looks the
// process up: 101 with the bridge started, 404 with an empty body when the
// supervisor has no such process, or the plain-text rejection. With
// `sessions` and `agents`, keys typed into a session's agent count as the
// user's input to that session (`AgentControl::typed`): an answer to what
// it asked.
server::Response upgrade(const server::Request& req, const pty::Supervisor& supervisor,
                         std::shared_ptr<sessions::Sessions> sessions = nullptr,
                         std::shared_ptr<agent::AgentControl> agents = nullptr);

// Bridges the socket and the process until the client leaves, the socket
// fails, or the server closes it. Each dimension of a resize is raised to
// at least 2. Failures to write or resize are ignored; when the process has
// ended the socket stays open and quiet. `typed`, when set, is called
// before each write that holds a key the user pressed (`has_user_keys`);
// keys it says it took (a stop pressed as the interrupt presses it) are
// not written.
boost::asio::awaitable<void> run_socket(server::WebSocket ws, std::shared_ptr<pty::Proc> proc,
                                        std::function<bool(std::string_view)> typed = {});

constexpr std::size_t kMaxFrame = std::size_t{1} << 20;  // 1 MiB

// How `reads` go out: consecutive runs of them, each run one frame of at
// most `max_frame` bytes (a read larger than that goes alone). Gives where
// each run ends (an index past its last read), in order.
std::vector<std::size_t> frame_ends(std::span<const pty::Chunk> reads, std::size_t max_frame = kMaxFrame);

}  // namespace kelvo::api::pty_ws
