// What the core runs for one session right now.
#pragma once

#include <memory>
#include <vector>

namespace kelvo::pty {
class Proc;
}

namespace kelvo::sessions {

namespace chat {
class ChatProc;
}

// One entry of the service's run-time map, made by the first tracked process
// of a session and removed by archiving or shutdown. Guarded by the
// service's runtime mutex.
struct Runtime {
  // Every pseudo-terminal process of the session in tracking order (agent,
  // setup, teardown, "run:<name>" services, terminals). An exited process
  // stays until a new one of the same kind is tracked.
  std::vector<std::shared_ptr<pty::Proc>> procs;
  // The terminal agent attached to the session (the last one tracked as the
  // agent); it may have exited.
  std::shared_ptr<pty::Proc> agent;
  // The running chat agent of a chat session.
  std::shared_ptr<chat::ChatProc> chat;
};

}  // namespace kelvo::sessions
