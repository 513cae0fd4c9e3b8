#include "core/pty/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "core/ids/ids.h"
#include "core/paths/private_dir.h"
#include "core/pty/proc_internal.h"
#include "core/pty/spawn.h"

namespace kelvo::pty {

namespace {

void write_all_ignoring_errors(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Copies the terminal's output until every holder of the child side has
// closed it (the read fails with EIO) or the process record is gone.
void read_output(std::weak_ptr<Proc> weak, int fd, int log_fd,
                 void (*deliver)(Proc&, const char*, std::size_t), void (*drained)(Proc&)) {
  char buf[Proc::kReadSize];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) break;
    if (log_fd >= 0) write_all_ignoring_errors(log_fd, buf, static_cast<std::size_t>(n));
    auto proc = weak.lock();
    if (!proc) break;
    deliver(*proc, buf, static_cast<std::size_t>(n));
  }
  if (log_fd >= 0) close(log_fd);
  close(fd);
  if (auto proc = weak.lock()) drained(*proc);
}

// Waits for the child's exit, stores its code, then reaps it.
void wait_exit(std::weak_ptr<Proc> weak, std::shared_ptr<detail::ExitState> exit,
               void (*exited)(Proc&)) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(exit->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int code = r != 0 ? -1 : info.si_code == CLD_EXITED ? info.si_status : 1;
  {
    std::lock_guard lock(exit->waiters->mutex);
    exit->code = code;
    exit->waiters->wake_all();
  }
  if (r == 0) {
    while (waitpid(exit->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (auto proc = weak.lock()) exited(*proc);
}

// Ends a child whose threads could not be started, so none is left behind.
void abandon(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Supervisor::Supervisor() : table_(std::make_shared<detail::ProcTable>()) {}

Supervisor::~Supervisor() = default;

Result<std::shared_ptr<Proc>> Supervisor::spawn(std::string kind, const PtyCommand& command,
                                                const std::optional<std::filesystem::path>& log) {
  {
    std::lock_guard lock(table_->mutex);
    if (table_->shut_down) return Error::unavailable("shutting down");
  }
  auto child = spawn_in_pty(command);
  if (!child) return std::move(child).error();
  const pid_t pid = child->pid;
  std::shared_ptr<Proc> proc(new Proc(new_id(), std::move(kind), child->master, pid));
  proc->table_ = table_;

  // Non-blocking (for every handle of it): see detail::Input on why.
  fcntl(child->master, F_SETFL, fcntl(child->master, F_GETFL) | O_NONBLOCK);
  // Separate handles for the reader thread and for input, so that closing
  // input and resizing (`kill`) never pulls the descriptor from under a read.
  int reader = fcntl(child->master, F_DUPFD_CLOEXEC, 3);
  int writer = reader < 0 ? -1 : fcntl(child->master, F_DUPFD_CLOEXEC, 3);
  if (reader < 0 || writer < 0) {
    int err = errno;
    if (reader >= 0) close(reader);
    abandon(pid);
    return os_error(err);
  }
  proc->input_->fd = std::make_shared<UniqueFd>(writer);

  int log_fd = -1;
  if (log) {
    // Without its folder the open below fails, and only the log is lost.
    (void)paths::create_private_dirs(log->parent_path());
    log_fd = open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }

  bool refused;
  {
    std::lock_guard lock(table_->mutex);
    // Checked again where it counts: `shutdown` sees every process
    // registered before it, and no other.
    refused = table_->shut_down;
    if (!refused) table_->procs[proc->id()] = detail::ProcTable::Entry{proc, proc};
  }
  if (refused) {
    close(reader);
    if (log_fd >= 0) close(log_fd);
    abandon(pid);
    return Error::unavailable("shutting down");
  }
  auto unregister = [&] {
    std::lock_guard lock(table_->mutex);
    table_->procs.erase(proc->id());
  };

  std::weak_ptr<Proc> weak = proc;
  try {
    std::thread t(read_output, weak, reader, log_fd,
                  [](Proc& p, const char* d, std::size_t n) { p.on_output(d, n); },
                  [](Proc& p) { p.on_drained(); });
    detail::name_thread(t, "pty-" + proc->id());
    t.detach();
  } catch (const std::system_error& e) {
    close(reader);
    if (log_fd >= 0) close(log_fd);
    unregister();
    abandon(pid);
    return Error(e.code().message());
  }
  try {
    std::thread t(wait_exit, weak, proc->exit_, [](Proc& p) { p.on_exited(); });
    detail::name_thread(t, "wait-" + proc->id());
    t.detach();
  } catch (const std::system_error& e) {
    unregister();
    abandon(pid);  // the reader then ends at end of file
    return Error(e.code().message());
  }
  return proc;
}

void Supervisor::shutdown() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard lock(table_->mutex);
    table_->shut_down = true;
    for (auto& [id, entry] : table_->procs) {
      if (auto p = entry.strong ? entry.strong : entry.weak.lock()) procs.push_back(std::move(p));
    }
  }
  // Outside the table's lock: ending waits destroys tasks, and a process
  // whose last holder goes takes that lock on its way out.
  for (const auto& p : procs) p->end_waits();
}

std::shared_ptr<Proc> Supervisor::get(std::string_view id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->procs.find(std::string(id));
  if (it == table_->procs.end()) return nullptr;
  if (it->second.strong) return it->second.strong;
  return it->second.weak.lock();
}

}  // namespace kelvo::pty
