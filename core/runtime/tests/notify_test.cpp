#include <gtest/gtest.h>

#include <vector>

#include "core/runtime/notify.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::runtime {
namespace {

using namespace runtime::operators;

TEST(NotifyTest, NotifiesWithNobodyWaitingStoreOnePermit) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  Notify n, other, started;
  n.notify_one();
  n.notify_one();
  std::promise<std::size_t> winner;
  spawn(rt, [&]() -> awaitable<void> {
    co_await n.notified();
    started.notify_one();
    auto r = co_await (n.notified() || other.notified());
    winner.set_value(r.index());
  });
  block_on(rt, started.notified());
  other.notify_one();
  EXPECT_EQ(winner.get_future().get(), 1u);
}

TEST(NotifyTest, CancelledWaiterDoesNotSwallowTheNextNotify) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  Notify n, other;
  block_on(rt, [&]() -> awaitable<void> {
    other.notify_one();
    auto r = co_await (n.notified() || other.notified());
    EXPECT_EQ(r.index(), 1u);
    // The cancelled waiter left the list, so this notify becomes a permit
    // instead of waking a waiter that is gone.
    n.notify_one();
    co_await n.notified();
  }());
}

TEST(NotifyTest, WakesWaitersOneAtATimeInArrivalOrder) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  Notify n;
  std::vector<int> order;
  std::promise<void> all_done;
  int remaining = 3;
  for (int i = 0; i < 3; ++i) {
    spawn(rt, [&, i]() -> awaitable<void> {
      co_await n.notified();
      order.push_back(i);
      if (--remaining == 0) all_done.set_value();
    });
  }
  // One io thread: the three tasks above have all suspended once this
  // posted step runs.
  block_on(rt, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) n.notify_one();
    co_return;
  }());
  all_done.get_future().get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kelvo::runtime
