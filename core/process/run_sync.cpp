/*
 * Runs one command to its end on the calling thread, with a single poll loop over the child's
 * pipes and its pidfd. Serving them together keeps a child that fills one pipe from blocking while
 * another is waited on. A closed pipe's descriptor becomes -1 and leaves the poll set; the loop
 * ends when all are closed and the child is reaped.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/process/process.h"
#include "core/process/spawn.h"

namespace kelvo::process {

namespace {

// Reads what is available; false at the end of the stream or on an error.
bool drain(int& fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is non-blocking, so this means empty for now, not ended: it stays open for the next
    // poll.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    detail::close_fd(fd);
    return false;
  }
}

}  // namespace

Result<Output> run_sync(const Command& cmd) {
  // Waited for right here: a blocking-pool worker outlives it.
  auto spawned = detail::spawn(cmd, /*waited_here=*/true);
  if (!spawned) return std::move(spawned).error();
  detail::Spawned s = *spawned;

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (cmd.timeout) deadline = Clock::now() + *cmd.timeout;

  Output out;
  std::string_view pending = cmd.input;
  if (s.in >= 0 && pending.empty()) detail::close_fd(s.in);
  bool exited = false;

  // The exit alone does not end the loop: output may still be in the pipes, or come from a process
  // that inherited them.
  while (s.out >= 0 || s.err >= 0 || s.in >= 0 || !exited) {
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (s.out >= 0) { out_i = n; fds[n++] = {s.out, POLLIN, 0}; }
    if (s.err >= 0) { err_i = n; fds[n++] = {s.err, POLLIN, 0}; }
    if (s.in >= 0) { in_i = n; fds[n++] = {s.in, POLLOUT, 0}; }
    if (!exited) { pid_i = n; fds[n++] = {s.pidfd, POLLIN, 0}; }

    int wait_ms = -1;
    // After the kill the poll waits without limit; a deadline already passed would make it return
    // at once on every turn.
    if (deadline && !out.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      // The time limit passed: end the whole group; the pipes then close.
      out.timed_out = true;
      ::kill(-s.pid, SIGKILL);
      continue;
    }
    // Any event leads to a read, a hang-up included, since bytes may remain before the end.
    if (out_i >= 0 && fds[out_i].revents) drain(s.out, out.out);
    if (err_i >= 0 && fds[err_i].revents) drain(s.err, out.err);
    if (in_i >= 0 && fds[in_i].revents) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        detail::close_fd(s.in);  // the child stopped reading
      } else {
        // A write may take only part: of 100000 bytes with 65536 taken, 34464 stay in `pending`
        // for the next turn.
        ssize_t w = detail::write_some(s.in, pending);
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) detail::close_fd(s.in);
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents) {
      // The pidfd turns readable once the child has ended, so this wait does not block.
      out.status = detail::reap(s.pid);
      exited = true;
    }
  }
  detail::close_fd(s.pidfd);
  return out;
}

}  // namespace kelvo::process
