#include "core/pty/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "core/ids/ids.h"
#include "core/paths/private_dir.h"
#include "core/pty/proc_internal.h"
#include "core/pty/reactor.h"
#include "core/pty/spawn.h"

namespace kelvo::pty {

namespace {

// Ends a child that cannot be served, so none is left behind.
void abandon(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Supervisor::Supervisor()
    : table_(std::make_shared<detail::ProcTable>()), reactor_(std::make_unique<detail::Reactor>()) {}

Supervisor::~Supervisor() {
  // The reactor first: it calls into processes, which look up the table.
  reactor_.reset();
}

Result<std::shared_ptr<Proc>> Supervisor::spawn(std::string kind, const PtyCommand& command,
                                                const std::optional<std::filesystem::path>& log) {
  {
    std::lock_guard lock(table_->mutex);
    if (table_->shut_down) return Error::unavailable("shutting down");
  }
  auto child = spawn_in_pty(command);
  if (!child) return std::move(child).error();
  const pid_t pid = child->pid;
  std::shared_ptr<Proc> proc(
      new Proc(new_id(), std::move(kind), child->master, pid, TermSize{command.cols, command.rows}));
  proc->table_ = table_;

  // Non-blocking (for every handle of it): the reactor never blocks on it.
  fcntl(child->master, F_SETFL, fcntl(child->master, F_GETFL) | O_NONBLOCK);
  // A separate handle for the reactor, so that closing input and resizing
  // (`kill`) never pulls the descriptor from under it.
  UniqueFd io(fcntl(child->master, F_DUPFD_CLOEXEC, 3));
  // Close-on-exec by the kernel's own rule for pidfds.
  UniqueFd pidfd(io ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1);
  if (!io || !pidfd) {
    int err = errno;
    abandon(pid);
    return os_error(err);
  }
  auto terminal = reactor_->prepare(proc);
  if (!terminal) {
    abandon(pid);
    return std::move(terminal).error();
  }

  UniqueFd log_fd;
  if (log) {
    // Without its folder the open below fails, and only the log is lost.
    (void)paths::create_private_dirs(log->parent_path());
    log_fd.reset(open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  }
  // Before the reactor reads the child's first byte, and before anyone can
  // listen: the preface comes first wherever the output goes.
  if (!command.preface.empty()) {
    (void)proc->output_.append(command.preface);
    if (log_fd) detail::write_all_ignoring_errors(log_fd.get(), command.preface.data(), command.preface.size());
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
    abandon(pid);
    return Error::unavailable("shutting down");
  }
  auto served = reactor_->serve(std::move(*terminal), std::move(io), std::move(log_fd), std::move(pidfd));
  if (!served) {
    {
      std::lock_guard lock(table_->mutex);
      table_->procs.erase(proc->id());
    }
    abandon(pid);
    return std::move(served).error();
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
