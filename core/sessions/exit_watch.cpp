/*
 * Starts a detached task that waits for a process to end and then publishes its session.
 */
#include "core/sessions/exit_watch.h"

#include "core/pty/proc.h"
#include "core/sessions/detach.h"
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

void publish_on_exit(std::shared_ptr<Sessions> core, std::string session_id, std::shared_ptr<pty::Proc> proc) {
  // Everything is passed as a parameter, which the coroutine keeps; captures would be gone once
  // this function returns.
  auto task = [](Sessions* svc, std::string id, std::shared_ptr<pty::Proc> p) -> boost::asio::awaitable<void> {
    co_await p->wait();
    svc->publish(id);
  };
  // Taken first, because `core` is moved away in the call below.
  Sessions* svc = core.get();
  spawn_detached(svc->tasks(), std::move(core), task(svc, std::move(session_id), std::move(proc)), "process exit watch");
}

}  // namespace kelvo::sessions
