// The single-instance lock: an exclusive flock on core.lock in the data
// directory, held for as long as the core runs. The file is never written,
// truncated or deleted; the system drops the lock when the process ends,
// however it ends, so a restart after a crash finds it free.
#pragma once

#include "base/result.h"
#include "core/paths/paths.h"

namespace kelvo::corebin {

class InstanceLock {
 public:
  // Opens (creating, mode 0666 before the umask) core.lock and takes the
  // lock without waiting. Fails with the system error in the context
  // "opening lock file {path}" when the file cannot be opened, and with
  // "another kelvo-core is already running for {dir}" when another process
  // holds the lock.
  static Result<InstanceLock> acquire(const Paths& paths);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  // Closes the file, which releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kelvo::corebin
