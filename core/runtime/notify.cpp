#include "core/runtime/notify.h"

#include "core/runtime/wait_list.h"

namespace kelvo::runtime {

Notify::Notify() : waiters_(detail::WaitList::create()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  // The waiter woken here may run on another thread at once and destroy
  // this Notify (it often owns it): the list, with the mutex still to be
  // unlocked, must outlive it. When nobody is woken, nobody can destroy it.
  const std::shared_ptr<detail::WaitList> waiters = waiters_;
  std::lock_guard lock(waiters->mutex);
  if (!waiters->wake_one()) permit_ = true;
}

boost::asio::awaitable<void> Notify::notified() {
  co_await waiters_->wait([this] {
    if (!permit_) return false;
    permit_ = false;
    return true;
  });
}

}  // namespace kelvo::runtime
