// Looking at processes that are not the test's own children (an agent's
// grandchild, a core's agent after the core exited).
#pragma once

#include <sys/types.h>

#include <functional>

namespace kelvo::testing {

// Whether `pid` names a process that has not ended: a zombie, which only
// waits for its parent to reap it, counts as ended.
bool pid_running(pid_t pid);

// What `start` starts (it gives the pid) in a helper process that is then
// killed outright, as a core is by kill -9; the helper is reaped when this
// returns. -1 when no helper could be made.
pid_t started_by_a_killed_parent(const std::function<pid_t()>& start);

}  // namespace kelvo::testing
