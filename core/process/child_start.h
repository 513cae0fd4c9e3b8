// The child's side of `start_child`: the clone and the code the child runs
// in the core's memory until it executes its program. Internal to
// spawn.cpp.
//
// Its source file is compiled without ThreadSanitizer, and the clone goes
// around that tool's interception of `clone` (see child_start.cpp): the
// child runs on the starting thread's memory and thread-local storage,
// where the tool keeps that thread's record, so anything of the tool that
// ran in the child would change the core's record, not the child's. The
// sanitized build then starts children exactly as the plain one does.
//
// Thread: any; the calling thread sleeps until the child executed its
// program or ended, with every signal blocked (by the caller).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelvo::process::detail {

struct ChildPlan;

// Clones a child that runs the steps of `plan` on `stack` (`stack_size`
// bytes) and executes its program. Returns its pid, with `child_err` 0
// once the program is executing, or the error of the child's step that
// failed (the child has then ended with 127 and is not yet reaped); or -1
// with errno when there is no child.
pid_t clone_child(const ChildPlan& plan, void* stack, std::size_t stack_size, int& child_err);

}  // namespace kelvo::process::detail
