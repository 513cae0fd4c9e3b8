#include "core/pty/spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/os_error.h"
#include "base/path_search.h"
#include "core/paths/account_home.h"

namespace kelvo::pty {
namespace {

// Moves a descriptor that landed on 0, 1 or 2 (the core was started with a
// standard stream closed) out of the way, so the child's dup2 onto those
// numbers cannot clobber it or keep its close-on-exec flag.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

void close_quietly(int fd) {
  if (fd >= 0) close(fd);
}

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void fail_child(int status_fd, int err) {
  ssize_t ignored = write(status_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(int slave, int master, int status_fd, const char* cwd,
                             const char* path, char* const* argv, char* const* envp) {

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // KILL/STOP refuse
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  close(master);
  // New session, the terminal as controlling terminal and standard streams.
  if (login_tty(slave) != 0) fail_child(status_fd, errno);
  if (chdir(cwd) != 0) fail_child(status_fd, errno);
  // Nothing of the core's reaches the program; the status pipe closes on exec.
  if (status_fd > 3) close_range(3, static_cast<unsigned>(status_fd) - 1, 0);
  close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
  execve(path, argv, envp);
  fail_child(status_fd, errno);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  EnvPairs env = inherited_env();
  merge_env(env, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
  merge_env(env, extra);
  return env;
}

std::filesystem::path working_folder(const std::filesystem::path& cwd,
                                     const std::optional<std::string>& home) {
  std::error_code ec;
  if (!cwd.empty() && std::filesystem::is_directory(cwd, ec)) return cwd;
  if (home && !home->empty()) return *home;
  if (auto h = paths::account_home()) return *h;
  return "/";
}

Result<std::string> find_program(std::string_view program, const std::filesystem::path& cwd,
                                 const std::optional<std::string>& path_value) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::string message = "Unable to spawn " + std::string(program) + " because:\n";
  if (!path_value) return Error(message + "Unable to resolve the PATH");
  auto search = search_path(program, *path_value, PathRule{cwd});
  if (search.found) return std::move(*search.found);
  for (const auto& [candidate, kind] : search.passed_over) {
    message += candidate + (kind == Candidate::folder ? " exists but is a directory.\n"
                                                      : " exists but is not executable.\n");
  }
  return Error(message + "No viable candidates found in PATH " + *path_value);
}

Result<SpawnedChild> spawn_in_pty(const PtyCommand& command) {
  auto env = child_environment(command.env);
  auto cwd = working_folder(command.cwd, env_value(env, "HOME"));
  auto path = find_program(command.program, cwd, env_value(env, "PATH"));
  if (!path) return std::move(path).error().context("starting " + command.program);

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> env_text = env_lines(env);
  std::vector<char*> envp;
  for (auto& line : env_text) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy;
  arg_copy.push_back(command.program);
  arg_copy.insert(arg_copy.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd_text = cwd.string();

  winsize ws{};
  ws.ws_row = command.rows;
  ws.ws_col = command.cols;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return os_error(errno).context("opening a pseudo-terminal");
  }
  // Close-on-exec at once: another thread may start a program any moment,
  // and a stray copy of the slave side would keep our reads from ending.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  master = above_stdio(master);
  slave = above_stdio(slave);
  if (master < 0 || slave < 0) {
    int err = errno;
    close_quietly(master);
    close_quietly(slave);
    return os_error(err).context("opening a pseudo-terminal");
  }

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(master);
    close(slave);
    return os_error(err).context("starting " + command.program);
  }
  status_pipe[0] = above_stdio(status_pipe[0]);
  status_pipe[1] = above_stdio(status_pipe[1]);

  pid_t pid = status_pipe[0] < 0 || status_pipe[1] < 0 ? -1 : fork();
  if (pid == 0) {
    close(status_pipe[0]);
    exec_child(slave, master, status_pipe[1], cwd_text.c_str(), path->c_str(), argv.data(),
               envp.data());
  }
  int fork_err = errno;
  close(slave);
  close_quietly(status_pipe[1]);
  if (pid < 0) {
    close_quietly(status_pipe[0]);
    close(master);
    return os_error(fork_err).context("starting " + command.program);
  }

  // End of file: the program runs (exec closed the pipe). An errno: it
  // could not be started.
  int child_err = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(master);
    return os_error(child_err).context("starting " + command.program);
  }
  return SpawnedChild{master, pid};
}

}  // namespace kelvo::pty
