// The one building block behind our asynchronous primitives (notify, async
// mutex, broadcast channel): a list of suspended coroutines that a producer
// wakes, one or all at a time.
//
// The list has its own mutex, which its owner also uses to guard the state
// the waiters look at. `wait` evaluates its `ready` test under that mutex
// before it suspends, and wakers hold the same mutex while they change the
// state and wake, so a wake can never fall between "test" and "suspend".
//
// Waits can be cancelled through Asio's per-operation cancellation (as used
// by `||` of awaitable operators, or a cancellation slot): a cancelled waiter
// leaves the list and its `wait` throws `system_error` with
// `operation_aborted`. A waiter that was already chosen by a wake is no
// longer cancellable; it completes normally.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kelvo::runtime::detail {

class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  struct Waiter;

  static std::shared_ptr<WaitList> create();
  ~WaitList();

  // Guards the list and the owner's state. Hold it while calling the
  // `wake_*` functions and `size`; never hold it across a `co_await`.
  std::mutex mutex;

  // Completes at once when `ready()` gives true (evaluated under `mutex`),
  // otherwise suspends until a `wake_*` picks this waiter. Call without
  // holding `mutex`. The completion resumes on the caller's executor.
  boost::asio::awaitable<void> wait(std::function<bool()> ready);

  // Like `wait`, but gives up once `limit` has passed: true when `ready()`
  // held at once or a wake picked this waiter, false when the limit came
  // first. Costs one timer while it waits, and no second task.
  boost::asio::awaitable<bool> wait_for(std::function<bool()> ready, std::chrono::steady_clock::duration limit);

  // With `mutex` held: wakes every waiter; gives how many.
  std::size_t wake_all();

  // Waiters taken off the list, to be resumed after the owner's mutex is
  // released: one post per executor resumes them all in arrival order, so a
  // producer with many waiting consumers pays for one wake-up, not one each,
  // and never holds its lock while doing so.
  class Batch {
   public:
    Batch();
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    ~Batch();  // resumes what `resume` has not
    void resume();
    bool empty() const;

   private:
    friend class WaitList;
    std::list<Waiter> waiters_;
  };
  // With `mutex` held: takes every waiter off the list.
  Batch take_all();
  // With `mutex` held: wakes the oldest waiter; false when there is none.
  bool wake_one();
  // With `mutex` held: waiters suspended right now.
  std::size_t size() const;

  // Drops every waiter without resuming it, and from now on drops at once
  // every new waiter whose `ready` test fails: their tasks end the way
  // pending tasks end when the runtime stops (each coroutine frame is
  // destroyed through its own executor). For owners whose producers are
  // threads that may outlive the runtime: once abandoned, the list never
  // resumes anybody, so those threads never touch the runtime again. Call
  // without holding `mutex`; idempotent.
  void abandon();

 private:
  WaitList();
  struct Initiation;
  // Ends the wait of waiter `id`, if it still waits, with `ec`.
  void cancel(std::uint64_t id, boost::system::error_code ec);

  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
  bool abandoned_ = false;
};

}  // namespace kelvo::runtime::detail
