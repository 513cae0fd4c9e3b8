// Looking at processes that are not the test's own children (an agent's
// grandchild, a core's agent after the core exited).
#pragma once

#include <sys/types.h>

namespace kelvo::testing {

// Whether `pid` names a process that has not ended: a zombie, which only
// waits for its parent to reap it, counts as ended.
bool pid_running(pid_t pid);

}  // namespace kelvo::testing
