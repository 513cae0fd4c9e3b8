#include "core/process/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/os_error.h"
#include "base/path_search.h"
#include "base/unique_fd.h"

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

Result<Spawned> spawn(const Command& cmd) {
  EnvPairs env_pairs = child_env(cmd);
  auto program = resolve_program(cmd, env_pairs);
  std::vector<std::string> env = env_lines(env_pairs);
  if (!program) return std::move(program).error();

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  if (cmd.stdin_mode == Stdin::piped) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (cmd.stdout_file) {
    posix_spawn_file_actions_addopen(&actions, 1, cmd.stdout_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  }
  if (cmd.stderr_file) {
    posix_spawn_file_actions_addopen(&actions, 2, cmd.stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  }
  if (cmd.cwd && !cmd.cwd->empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
  // Nothing of the core's leaks: not the lock file, not a listener, not
  // another child's pipe (all are close-on-exec too, but a descriptor made
  // by a library without that flag must not leak either).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE included: the core ignores it
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return os_error(rc);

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
