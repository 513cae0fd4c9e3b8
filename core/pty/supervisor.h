// The core's one pseudo-terminal supervisor: starts every interactive child
// (terminal agents, setup and teardown scripts, services, shell terminals)
// in its own pseudo-terminal and finds them again by id.
//
// A running process is held by the supervisor itself. Once it has exited and
// its output is drained, the supervisor keeps finding it only while someone
// else (the session that tracks it, a connected terminal) still holds it: a
// late subscriber then still gets the final screen, and an exited process
// that its session has let go of costs nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"

namespace kelvo::pty {

namespace detail {
class Reactor;
}

class Supervisor {
 public:
  Supervisor();
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts `command` in a new pseudo-terminal of its size and registers it
  // under a fresh id. With `log`, everything the terminal shows is appended
  // to that file, which only its owner may read (a new log gets mode 0600,
  // missing folders 0700: a terminal shows what the user types); a log that
  // cannot be opened only loses the log. Fails with context "opening a pseudo-terminal" or
  // "starting {program}", or with the system's error when the child cannot
  // be served (the reactor thread, descriptors); nothing is registered then.
  Result<std::shared_ptr<Proc>> spawn(std::string kind, const PtyCommand& command,
                                      const std::optional<std::filesystem::path>& log);

  // The process with exactly this id, running or exited (see above).
  std::shared_ptr<Proc> get(std::string_view id) const;

  // The last step before the runtime goes away. The supervisor's reactor
  // thread is not the runtime's: a child that is still being
  // reaped, or whose terminal a grandchild still holds, would otherwise wake
  // a task on a runtime that no longer exists. So, for every process the
  // supervisor can still find: output listeners get `runtime::Closed` now,
  // pending writes fail with "process input is closed", and tasks waiting
  // for an exit are dropped, as the runtime drops its pending tasks (they
  // never see an exit code that was not there). From then on that thread
  // wakes nobody (it goes on taking the processes' output, so that they
  // never block on a full terminal, until the supervisor goes), later waits of these kinds end the same way at once, and
  // `spawn` fails with "shutting down". Processes are not signalled: that is
  // `Proc::kill`'s. Call it while the runtime still runs; idempotent.
  void shutdown();

 private:
  friend struct SupervisorTestAccess;  // the reactor's test seams

  std::shared_ptr<detail::ProcTable> table_;
  // Serves every terminal: one thread, started at the first spawn, stopped
  // and joined when the supervisor goes.
  std::unique_ptr<detail::Reactor> reactor_;
};

}  // namespace kelvo::pty
