#include "core/runtime/async_mutex.h"

#include "core/runtime/wait_list.h"

namespace kelvo::runtime {

AsyncMutex::AsyncMutex() : waiters_(detail::WaitList::create()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock has nobody waiting for it: taken here, without the round
  // through the executor that a completed wait costs (a wake-up of its
  // thread, often a system call).
  if (auto free = try_lock(); free.owns_lock()) co_return free;
  // A waiter woken by `unlock` receives the lock directly (it stays marked
  // locked), so no newcomer can take it in between.
  co_await waiters_->wait([this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(waiters_->mutex);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(waiters_->mutex);
  if (!waiters_->wake_one()) locked_ = false;
}

std::shared_ptr<AsyncMutex> KeyedAsyncMutex::of(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = mutexes_.find(key);
  if (it == mutexes_.end()) it = mutexes_.emplace(std::string(key), std::make_shared<AsyncMutex>()).first;
  return it->second;
}

}  // namespace kelvo::runtime
