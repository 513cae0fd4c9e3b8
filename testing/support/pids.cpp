#include "testing/support/pids.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvo::testing {

bool pid_running(pid_t pid) {
  if (pid <= 0) return false;
  // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
  // Read with plain calls: a process reaped between the open and the read
  // fails the read with ESRCH, which a stream reports by throwing.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string stat;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stat.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

pid_t started_by_a_killed_parent(const std::function<pid_t()>& start) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t helper = ::fork();
  if (helper < 0) return -1;
  if (helper == 0) {
    const pid_t child = start();
    (void)!::write(fds[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t child = -1;
  while (::read(fds[0], &child, sizeof child) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  ::kill(helper, SIGKILL);
  while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child;
}

}  // namespace kelvo::testing
