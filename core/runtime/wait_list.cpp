#include "core/runtime/wait_list.h"

#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

struct WaitList::Waiter {
  std::uint64_t id;
  Handler handler;
  asio::any_io_executor executor;
  // The limit of a `wait_for`; dropping it cancels it.
  std::unique_ptr<asio::steady_timer> limit;
};

namespace {

// Never resumes a coroutine inline: the waker may hold locks, and a deep
// chain of inline resumptions would grow the waker's stack.
void complete(Handler handler, const asio::any_io_executor& ex, error_code ec) {
  asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

std::shared_ptr<WaitList> WaitList::create() { return std::shared_ptr<WaitList>(new WaitList()); }

WaitList::WaitList() = default;

// Suspended waiters whose list goes away are destroyed with their coroutine
// frames, never resumed: there is nothing left for them to wait on.
WaitList::~WaitList() = default;

struct WaitList::Initiation {
  WaitList* self;
  std::function<bool()>* ready;
  asio::any_io_executor executor;
  std::optional<std::chrono::steady_clock::duration> limit;

  template <class H>
  void operator()(H&& h) const {
    Handler handler(std::forward<H>(h));
    std::unique_lock lock(self->mutex);
    if ((*ready)()) {
      lock.unlock();
      complete(std::move(handler), executor, {});
      return;
    }
    if (self->abandoned_) {
      // Dropped: destroying the handler (after the unlock, as it may run
      // code) ends the task without resuming it.
      lock.unlock();
      return;
    }
    auto slot = handler.get_cancellation_slot();
    std::uint64_t id = self->next_id_++;
    std::unique_ptr<asio::steady_timer> timer;
    if (limit) {
      // Started under the mutex: a wake that takes the waiter first drops
      // (and so cancels) the timer only once it is in the list.
      timer = std::make_unique<asio::steady_timer>(executor, *limit);
      timer->async_wait([weak = self->weak_from_this(), id](error_code ec) {
        if (ec) return;
        if (auto list = weak.lock()) list->cancel(id, asio::error::timed_out);
      });
    }
    self->waiters_.push_back(Waiter{id, std::move(handler), executor, std::move(timer)});
    if (slot.is_connected()) {
      slot.assign([weak = self->weak_from_this(), id](asio::cancellation_type) {
        if (auto list = weak.lock()) list->cancel(id, asio::error::operation_aborted);
      });
    }
  }
};

asio::awaitable<void> WaitList::wait(std::function<bool()> ready) {
  auto ex = co_await asio::this_coro::executor;
  // Named, not a braced temporary inside the co_await: GCC 12 mishandles
  // those in coroutines.
  Initiation init{this, &ready, ex, std::nullopt};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(init),
                                                                                 asio::use_awaitable);
}

asio::awaitable<bool> WaitList::wait_for(std::function<bool()> ready, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  Initiation init{this, &ready, ex, limit};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(init), token);
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

void WaitList::cancel(std::uint64_t id, error_code ec) {
  std::unique_lock lock(mutex);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      Waiter w = std::move(*it);
      waiters_.erase(it);
      lock.unlock();
      complete(std::move(w.handler), w.executor, ec);
      return;
    }
  }
}

std::size_t WaitList::wake_all() {
  std::size_t n = waiters_.size();
  for (auto& w : waiters_) complete(std::move(w.handler), w.executor, {});
  waiters_.clear();
  return n;
}

bool WaitList::wake_one() {
  if (waiters_.empty()) return false;
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  complete(std::move(w.handler), w.executor, {});
  return true;
}

std::size_t WaitList::size() const { return waiters_.size(); }

void WaitList::abandon() {
  std::list<Waiter> dropped;
  {
    std::lock_guard lock(mutex);
    abandoned_ = true;
    dropped.swap(waiters_);
  }
  // The handlers are destroyed here, outside the lock.
}

WaitList::Batch WaitList::take_all() {
  Batch b;
  b.waiters_.splice(b.waiters_.end(), waiters_);
  return b;
}

WaitList::Batch::Batch() = default;
WaitList::Batch::Batch(Batch&&) noexcept = default;
WaitList::Batch& WaitList::Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    resume();
    waiters_ = std::move(other.waiters_);
  }
  return *this;
}
WaitList::Batch::~Batch() { resume(); }
bool WaitList::Batch::empty() const { return waiters_.empty(); }

namespace {

// Resumes waiter `i` of `group` and, before that, hands the rest on in one
// post, so that the waiters are spread over the io threads while the waker
// itself posted only once.
void resume_from(std::shared_ptr<std::vector<Handler>> group, std::size_t i, const asio::any_io_executor& ex) {
  if (i + 1 < group->size()) {
    asio::post(ex, [group, i, ex] { resume_from(group, i + 1, ex); });
  }
  std::move((*group)[i])(error_code{});
}

}  // namespace

void WaitList::Batch::resume() {
  while (!waiters_.empty()) {
    // Every waiter of the first waiter's executor goes in one chain.
    auto ex = waiters_.front().executor;
    auto group = std::make_shared<std::vector<Handler>>();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->executor == ex) {
        group->push_back(std::move(it->handler));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    asio::post(ex, [group, ex] { resume_from(group, 0, ex); });
  }
}

}  // namespace kelvo::runtime::detail
