// Private to the server: the kernel's count of what a TCP peer took of the
// bytes sent to it, read through a descriptor that may close on another
// thread meanwhile.
#pragma once

#include <mutex>
#include <optional>

#include "core/server/websocket.h"

namespace kelvo::server::detail {

// The descriptor of one connection, for asking the kernel about it from
// any thread. The connection's owner calls `forget` before the descriptor
// is closed, so that a look never reaches a descriptor number the process
// has given to something else since.
class SendCountSlot {
 public:
  explicit SendCountSlot(int fd) : fd_(fd) {}
  // Nothing once forgotten, or when the kernel cannot tell (not TCP).
  std::optional<SendCount> look() const;
  void forget();

 private:
  mutable std::mutex mutex_;
  int fd_;  // guarded by mutex_; -1 once forgotten
};

}  // namespace kelvo::server::detail
