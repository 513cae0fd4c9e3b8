// Notify: wakes one waiting task, or keeps one permit for the next waiter.
//
//   runtime::Notify stop;
//   // in the server:          // in a request handler:
//   co_await stop.notified();  stop.notify_one();
//
// A `notify_one` with nobody waiting is not lost: it stores a single permit
// (several such calls still store one), which the next `notified` takes
// without suspending. `notified` can be cancelled like any Asio operation.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kelvo::runtime {

namespace detail {
class WaitList;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores the permit when nobody waits.
  void notify_one();

  // Completes when notified (or at once, taking a stored permit).
  boost::asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::WaitList> waiters_;
  bool permit_ = false;  // guarded by waiters_->mutex
};

}  // namespace kelvo::runtime
