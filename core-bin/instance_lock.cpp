#include "core-bin/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"

namespace kelvo::corebin {

Result<InstanceLock> InstanceLock::acquire(const Paths& paths) {
  // Close-on-exec: a child that kept the descriptor would keep the lock
  // after the core ends, and the next start would refuse to run.
  int fd = ::open(paths.lock_file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno).context("opening lock file " + paths.lock_file().string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Error("another kelvo-core is already running for " + paths.data_dir().string());
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvo::corebin
