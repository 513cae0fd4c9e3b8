/*
 * Checks that an AsyncMutex admits one coroutine at a time, serves waiters in arrival order and
 * forgets a waiter whose lock was cancelled. The coroutines capture the test's locals by
 * reference, so each test blocks on a promise or in block_on until they are done with them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/runtime/async_mutex.h"
#include "core/runtime/notify.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::runtime {
namespace {

using namespace runtime::operators;

TEST(AsyncMutexTest, ExcludesAcrossSuspensionsOnManyThreads) {
  Runtime rt(Runtime::Options{.io_threads = 4});
  AsyncMutex mutex;
  int inside = 0;  // guarded by `mutex`
  int max_inside = 0;
  int total = 0;
  constexpr int kTasks = 16, kRounds = 50;
  std::atomic<int> remaining{kTasks};
  std::promise<void> done;
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt, [&]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        ++inside;
        max_inside = std::max(max_inside, inside);
        co_await sleep_for(std::chrono::microseconds(1));  // suspend while holding it
        ++total;
        --inside;
      }
      // The guard is released by now, so this countdown has to be atomic.
      if (--remaining == 0) done.set_value();
    });
  }
  done.get_future().get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, kTasks * kRounds);
}

TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrder) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  AsyncMutex mutex;
  std::vector<int> order;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  std::promise<void> done;
  // A plain int will do: one io thread runs all three tasks.
  int remaining = 3;
  for (int i = 0; i < 3; ++i) {
    spawn(rt, [&, i]() -> awaitable<void> {
      auto g = co_await mutex.lock();
      order.push_back(i);
      // Unlocked before the countdown, or the test thread could wake and find the mutex still held
      // in its last try_lock.
      g.unlock();
      if (--remaining == 0) done.set_value();
    });
  }
  // Runs on the only io thread behind the three tasks, so 0, 1 and 2 are already queued when the
  // lock is released.
  block_on(rt, [&]() -> awaitable<void> {
    first.unlock();
    co_return;
  }());
  done.get_future().get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock().owns_lock());  // free again after the last guard
}

TEST(AsyncMutexTest, CancelledLockNeverHoldsIt) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  AsyncMutex mutex;
  Notify give_up;
  block_on(rt, [&]() -> awaitable<void> {
    auto held = co_await mutex.lock();
    // Leaves a permit, so notified() can finish while lock() cannot, `held` still owning the
    // mutex: index 1 wins.
    give_up.notify_one();
    auto r = co_await (mutex.lock() || give_up.notified());
    EXPECT_EQ(r.index(), 1u);
    held.unlock();
    // Had the cancelled waiter stayed queued, the unlock above would have
    // handed it the lock and this would never complete.
    auto again = co_await mutex.lock();
    EXPECT_TRUE(again.owns_lock());
  }());
}

}  // namespace
}  // namespace kelvo::runtime
