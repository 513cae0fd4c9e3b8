#include "core/process/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/spawn.h"

// ThreadSanitizer keeps a thread's record (its clock, its stack of calls,
// whether it ignores its own accesses) in the thread's thread-local
// storage, which the child shares. Instrumented code here would push calls
// it never pops and log the child's accesses as the starting thread's: this
// file is built without the tool (core/process/CMakeLists.txt), and a build
// that drops that option fails here rather than quietly.
#if defined(__SANITIZE_THREAD__)
#error "child_start.cpp runs in a child on the parent's memory: build it with -fno-sanitize=thread"
#endif

// glibc's own name for `clone` (`clone` is an alias of it). ThreadSanitizer
// intercepts `clone` and runs its after-fork step in the child, which with
// CLONE_VM lands in the core's own state: it takes every other thread for
// gone, forgets what it knew of every descriptor, and has the starting
// thread ignore its own accesses and synchronisation from then on, so every
// later hand-over from that thread is reported as a race. This name is the
// same function and is not intercepted, in every build.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace kelvo::process::detail {

namespace {

// The child's error, where the parent reads it after the child executed its
// program or ended (CLONE_VFORK: the parent sleeps until then).
struct ChildStart {
  const ChildPlan* plan;
  pid_t parent;
  int err;  // 0 until a step fails
};

// The child runs in the parent's memory: it makes system calls directly,
// never through a library wrapper that keeps state of its own (a
// sanitizer's record of signal handlers or descriptors would be the
// parent's), and nothing in it allocates, locks, calls an inline function
// of a header (the linker may keep another file's instrumented copy) or
// returns into the parent's frames.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(number, a, b, c, d); }

[[noreturn]] void fail(ChildStart& start, int err) {
  start.err = err;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The kernel's own sigaction record: the C library's differs.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

int child_main(void* arg) {
  ChildStart& start = *static_cast<ChildStart*>(arg);
  const ChildPlan& plan = *start.plan;
  // The parent's handlers must never run here (they would run on its
  // memory), and the program starts with the defaults (SIGPIPE included:
  // the core ignores it). SIGKILL and SIGSTOP refuse.
  const KernelSigaction dfl{reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
  for (long sig = 1; sig < NSIG; ++sig) {
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  }
  if (plan.dies_with_core) {
    if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) fail(start, errno);
    // The core ended before the signal was asked for: nobody sends it.
    if (sys(SYS_getppid) != start.parent) fail(start, ESRCH);
  }
  if ((plan.new_session ? sys(SYS_setsid) : sys(SYS_setpgid, 0, 0)) < 0) fail(start, errno);
  for (int target = 0; target < 3; ++target) {
    const ChildPlan::Stdio& io = plan.stdio[target];
    long from = io.fd;
    if (io.open_path) {
      from = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(io.open_path), io.open_flags | O_CLOEXEC, 0666);
      if (from < 0) fail(start, errno);
    }
    if (from < 0) continue;
    if (from == target) {
      // Opened onto its own number (the core runs with it closed).
      if (sys(SYS_fcntl, target, F_SETFD, 0) != 0) fail(start, errno);
      continue;
    }
    if (sys(SYS_dup3, from, target, 0) < 0) fail(start, errno);
    if (io.open_path) sys(SYS_close, from);
  }
  if (plan.new_session && sys(SYS_ioctl, 0, TIOCSCTTY, 0) != 0) fail(start, errno);
  if (plan.cwd && sys(SYS_chdir, reinterpret_cast<long>(plan.cwd)) != 0) fail(start, errno);
  // Nothing of the core's leaks: not the lock file, not a listener, not
  // another child's pipe (all are close-on-exec too, but a descriptor made
  // by a library without that flag must not leak either).
  sys(SYS_close_range, 3, ~0U, 0);
  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  sys(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
      reinterpret_cast<long>(plan.envp));
  fail(start, errno);
}

}  // namespace

pid_t clone_child(const ChildPlan& plan, void* stack, std::size_t stack_size, int& child_err) {
  ChildStart start{&plan, ::getpid(), 0};
  const pid_t pid = ::__clone(child_main, static_cast<char*>(stack) + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &start);
  child_err = start.err;
  return pid;
}

}  // namespace kelvo::process::detail
