#include "core/process/group_kill.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvo::process {

namespace {

struct Pending {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;  // guarded by mutex
};

// Never destroyed: detached follow-ups may still end after static
// destructors have run.
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

void done() {
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  if (--p.count == 0) p.idle.notify_all();
}

void follow_up(pid_t pgid, std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  while (group_alive(pgid)) {
    const auto now = clock::now();
    if (now >= deadline) {
      ::kill(-pgid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(
        std::min<clock::duration>(deadline - now, kGroupPollInterval));
  }
  done();
}

}  // namespace

bool group_alive(pid_t pgid) {
  if (pgid <= 0) return false;
  // EPERM still means a member exists.
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

void follow_up_group_kill(pid_t pgid, std::chrono::milliseconds grace) {
  if (pgid <= 0) return;
  {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    ++p.count;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  try {
    std::thread(follow_up, pgid, deadline).detach();
  } catch (const std::system_error&) {
    // Nobody would send it later: the group ends now.
    ::kill(-pgid, SIGKILL);
    done();
  }
}

void await_group_kills() {
  Pending& p = pending();
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.count == 0; });
}

}  // namespace kelvo::process
