// The follow-up of a process group's SIGTERM: SIGKILL after a grace period
// to whatever of the group is still there, and a way for the exit of the
// core to wait for every follow-up still pending.
//
//   ::kill(-pgid, SIGTERM);
//   process::follow_up_group_kill(pgid, process::kGroupKillGrace);
//   ...
//   process::await_group_kills();  // at exit, once nothing starts new ones
//
// Guarantees:
// - The SIGKILL goes to the group whenever the group still has members at
//   the end of the grace period, whether or not its leader has exited: a
//   member that ignores SIGTERM (or SIGHUP) does not outlive its leader.
//   While any member lives, the group id cannot be reused, so the signal
//   never reaches another program's group.
// - The follow-up ends early, without a signal, once the group has no
//   member left (looked at every `kGroupPollInterval`).
// - `await_group_kills` returns once every follow-up started before it (or
//   while it waits) has ended, which is at most one grace period plus one
//   poll later: no stopped group outlives a clean exit of the core.
//
// Threads: one short-lived plain thread per follow-up (never the runtime's).
// When that thread cannot be started, the SIGKILL is sent at once instead.
// Lock: one process-wide mutex guards the count of pending follow-ups; it
// is never held across a signal or a wait for the group.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace kelvo::process {

// How long a stopped group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kGroupKillGrace{3000};
// How often a follow-up looks whether its group is gone.
inline constexpr std::chrono::milliseconds kGroupPollInterval{25};

// Whether process group `pgid` still has a member (a zombie counts until it
// is reaped).
bool group_alive(pid_t pgid);

// Starts the follow-up of a SIGTERM the caller has just sent to group
// `pgid` (see above). Returns at once; never fails. `pgid` <= 0 does nothing.
void follow_up_group_kill(pid_t pgid, std::chrono::milliseconds grace);

// Blocks until no follow-up is pending. For the exit of the core, from a
// thread that may block.
void await_group_kills();

}  // namespace kelvo::process
