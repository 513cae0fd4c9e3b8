#include "core/runtime/notify.h"

#include "core/runtime/wait_list.h"

namespace kelvo::runtime {

Notify::Notify() : waiters_(detail::WaitList::create()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(waiters_->mutex);
  if (!waiters_->wake_one()) permit_ = true;
}

boost::asio::awaitable<void> Notify::notified() {
  co_await waiters_->wait([this] {
    if (!permit_) return false;
    permit_ = false;
    return true;
  });
}

}  // namespace kelvo::runtime
