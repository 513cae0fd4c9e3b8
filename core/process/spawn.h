// Starting a child: the part shared by the asynchronous and the synchronous
// runners, and by the terminal supervisor (`start_child`). Internal to the
// core's process helpers.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/result.h"
#include "core/process/process.h"

namespace kelvo::process::detail {

// A started child and the parent's ends of its pipes (-1 when absent). All
// descriptors are close-on-exec and non-blocking.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// `waited_here`: the caller waits for the child on this thread (see
// `ChildPlan::waited_here`).
Result<Spawned> spawn(const Command& cmd, bool waited_here = false);

// The child's side of a start, made ready before it. The child runs in the
// core's memory until it executes the program (a clone with CLONE_VM and
// CLONE_VFORK, as posix_spawn does it, so that starting a program costs the
// same whatever the core's size), so everything it uses is made here: it
// neither allocates nor takes a lock.
//
// In the child, in this order: default dispositions for every signal;
// the parent-death signal (below); its own session or process group; the
// standard descriptors; the controlling terminal; the working folder;
// every descriptor above 2 closed; an empty signal mask; the program.
struct ChildPlan {
  const char* path = nullptr;  // the file to execute
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // What becomes descriptor 0, 1 or 2: a duplicate of `fd` (above 2), or
  // `open_path` opened with `open_flags` (mode 0666 before the umask).
  struct Stdio {
    int fd = -1;
    const char* open_path = nullptr;
    int open_flags = 0;
  };
  Stdio stdio[3];
  const char* cwd = nullptr;  // the working folder, when set
  // Leads a new session, with its descriptor 0 (a terminal) as the
  // controlling terminal; otherwise it leads a new process group.
  bool new_session = false;
  // SIGKILL to the child when the thread that started it ends: the core's
  // exit, however it comes (a crash or a kill -9 included), ends it. The
  // starting thread must live as long as the child may: a runtime thread,
  // or the thread that waits for the child (`run_sync`). A child started
  // before the core is gone is ended at once, never left running.
  bool dies_with_core = true;
  // The starting thread waits for the child to end (`run_sync`), so it
  // outlives it even when it is a blocking-pool worker, which ends once
  // idle: a child tied to such a thread and not waited for there is
  // refused (`start_child`), as the thread's end would kill it.
  bool waited_here = false;
};

// Starts the child of `plan`: its pid, or the system's error of the step
// that failed (the child is reaped then). All signals are blocked on the
// calling thread while the child runs in its memory.
Result<pid_t> start_child(const ChildPlan& plan);

// Moves `fd` above the standard descriptors (close-on-exec), closing the
// original, so that a child's duplication onto 0, 1 or 2 cannot clobber it
// (the core may run with a standard stream closed). -1 on failure (errno).
int above_stdio(int fd);

// Reaps `pid`, blocking; the decoded status.
ExitStatus reap(pid_t pid);
// Decodes a waitpid status.
ExitStatus decode(int wstatus);

void close_fd(int& fd);

// One write(2) to a pipe whose reader may be gone: fails with EPIPE instead
// of raising SIGPIPE, whatever the process does with that signal.
ssize_t write_some(int fd, std::string_view bytes);

}  // namespace kelvo::process::detail
