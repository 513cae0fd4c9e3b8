/*
 * Stores the new descriptor first, then closes the old one if different.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace kelvo {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace kelvo
