#include "core/process/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/os_error.h"
#include "base/path_search.h"
#include "base/unique_fd.h"
#include "core/process/arg_limit.h"
#include "core/process/child_start.h"
#include "core/process/group_record.h"
#include "core/runtime/blocking_pool.h"

namespace kelvo::process::detail {

namespace {

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return ok();
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The child's environment: the core's own less `env_remove` (nothing with
// `env_clear`), then `env`.
EnvPairs child_env(const Command& cmd) {
  EnvPairs env;
  if (!cmd.env_clear) {
    env = inherited_env();
    std::erase_if(env, [&](const auto& pair) {
      return std::find(cmd.env_remove.begin(), cmd.env_remove.end(), pair.first) != cmd.env_remove.end();
    });
  }
  merge_env(env, cmd.env);
  return env;
}

// The program to execute: as given when it holds a slash, else the first
// executable of that name on the child's PATH (relative folders taken from
// the child's working folder).
Result<std::string> resolve_program(const Command& cmd, const EnvPairs& env) {
  if (cmd.program.empty()) return os_error(ENOENT);
  std::string path_var = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  PathRule rule;
  if (cmd.cwd) rule.from = *cmd.cwd;
  auto search = search_path(cmd.program, path_var, rule);
  if (search.found) return std::move(*search.found);
  return os_error(search.passed_over.empty() ? ENOENT : EACCES);
}

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ssize_t write_some(int fd, std::string_view bytes) {
  // Block SIGPIPE for this thread around the write, and take back a SIGPIPE
  // the write raised (unless one was already pending before).
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

ExitStatus reap(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, 0);
    if (r == pid) return decode(wstatus);
    if (r < 0 && errno == EINTR) continue;
    return ExitStatus{};  // already reaped elsewhere: nothing to tell
  }
}

namespace {

// The child's stack: it runs a handful of system calls.
constexpr std::size_t kChildStack = 64 * 1024;

// What the kernel would refuse the start for as too long, told before it:
// the text is a user's (a prompt, instructions, a configured value), so the
// failure is the caller's to see, with which part it was; nothing when
// every part fits.
std::optional<Error> too_long_part(const ChildPlan& plan) {
  const std::string most = std::to_string(kMaxArgText);
  for (char* const* arg = plan.argv; arg && *arg; ++arg) {
    const std::string_view text(*arg);
    if (!fits_in_argument(text)) {
      return Error::invalid("one argument is too long: " + std::to_string(text.size()) + " bytes, where at most " +
                            most + " fit");
    }
  }
  for (char* const* entry = plan.envp; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (!fits_in_argument(text)) {
      return Error::invalid("the variable " + std::string(text.substr(0, text.find('='))) + " is too long: " +
                            std::to_string(text.size()) + " bytes with its name, where at most " + most + " fit");
    }
  }
  return std::nullopt;
}

}  // namespace

int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

Result<pid_t> start_child(const ChildPlan& plan) {
  if (plan.dies_with_core && !plan.waited_here && runtime::BlockingPool::on_worker()) {
    return Error::internal(
        "a child tied to its starting thread was to be started on a blocking-pool worker, which may end first "
        "and kill it: start it from the runtime, or wait for it on that thread");
  }
  if (auto refused = too_long_part(plan)) return std::move(*refused);
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return os_error(errno);
  // No handler of the core may run in the child before it set the
  // defaults; the child sets its own mask before it executes the program.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int child_err = 0;
  const pid_t pid = clone_child(plan, stack, kChildStack, child_err);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return os_error(clone_err);
  if (child_err != 0) {
    reap(pid);
    // Every part fits (above), but not all of them together: as long a
    // text of the caller's, not the core's failure.
    if (child_err == E2BIG) {
      return Error::invalid("the arguments and the environment are too long together (" + os_error_text(E2BIG) +
                            ")");
    }
    return os_error(child_err);
  }
  return pid;
}

Result<Spawned> spawn(const Command& cmd, bool waited_here) {
  EnvPairs env_pairs = child_env(cmd);
  auto program = resolve_program(cmd, env_pairs);
  if (!program) return std::move(program).error();
  const std::optional<std::string> token = cmd.record_group ? new_group_token() : std::nullopt;
  if (token) merge_env(env_pairs, {{std::string(kGroupTokenVar), *token}});
  std::vector<std::string> env = env_lines(env_pairs);

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (cmd.stdin_mode == Stdin::piped) {
    if (auto r = make_pipe(in_read, in_write); !r) return r.error();
  }
  if (!cmd.stdout_file) {
    if (auto r = make_pipe(out_read, out_write); !r) return r.error();
  }
  if (!cmd.stderr_file) {
    if (auto r = make_pipe(err_read, err_write); !r) return r.error();
  }
  // The child's ends go onto 0, 1 and 2: none may be one of those already.
  for (UniqueFd* end : {&in_read, &out_write, &err_write}) {
    if (end->get() >= 0 && end->get() <= 2) {
      end->reset(above_stdio(end->release()));
      if (end->get() < 0) return os_error(errno);
    }
  }

  ChildPlan plan;
  plan.path = program->c_str();
  if (cmd.stdin_mode == Stdin::piped) {
    plan.stdio[0].fd = in_read.get();
  } else {
    plan.stdio[0] = {-1, "/dev/null", O_RDONLY};
  }
  if (cmd.stdout_file) {
    plan.stdio[1] = {-1, cmd.stdout_file->c_str(), O_WRONLY | O_CREAT | O_APPEND};
  } else {
    plan.stdio[1].fd = out_write.get();
  }
  if (cmd.stderr_file) {
    plan.stdio[2] = {-1, cmd.stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND};
  } else {
    plan.stdio[2].fd = err_write.get();
  }
  if (cmd.cwd && !cmd.cwd->empty()) plan.cwd = cmd.cwd->c_str();
  plan.dies_with_core = !cmd.outlives_core;
  plan.waited_here = waited_here;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();

  auto started = start_child(plan);
  if (!started) return std::move(started).error();
  const pid_t pid = *started;
  if (token) record_group(pid, *token);

  Spawned s;
  s.pid = pid;
  // Until the child is reaped its pid cannot be reused, so this refers to it.
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s.pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    return os_error(err);
  }
  if (cmd.stdin_mode == Stdin::piped) {
    s.in = in_write.release();
    set_nonblocking(s.in);
  }
  s.out = out_read.release();
  s.err = err_read.release();
  if (s.out >= 0) set_nonblocking(s.out);
  if (s.err >= 0) set_nonblocking(s.err);
  return s;
}

}  // namespace kelvo::process::detail
