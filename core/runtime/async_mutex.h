// AsyncMutex: a lock that suspends the waiting task instead of its thread,
// for state that must stay locked across a `co_await` (a child's input
// stream, a pass that must not run twice at once).
//
//   auto guard = co_await mutex.lock();
//   co_await write(...);
//   // unlocked when `guard` goes out of scope
//
// Waiters get the lock in the order they asked for it; a free lock is taken
// at once, without suspending the task. `lock` can be cancelled like any
// Asio operation; a cancelled waiter never holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kelvo::runtime {

namespace detail {
class WaitList;
}

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; the destructor then does nothing.
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the caller holds the lock.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock when it is free; an empty guard otherwise.
  Guard try_lock();

 private:
  void unlock();

  std::shared_ptr<detail::WaitList> waiters_;
  bool locked_ = false;  // guarded by waiters_->mutex
};

// One AsyncMutex per key (a project, a team), made on first use and kept
// for the life of the owner: work on one key runs one at a time, work on
// different keys does not wait. Any thread may call `of`.
class KeyedAsyncMutex {
 public:
  std::shared_ptr<AsyncMutex> of(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> mutexes_;  // guarded by mu_
};

}  // namespace kelvo::runtime
