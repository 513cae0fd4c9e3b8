#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log/capture.h"
#include "core/runtime/notify.h"
#include "core/runtime/task_group.h"
#include "testing/support/eventually.h"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using kelvo::testing::eventually;

// Blocks on `f` for a generous while; false when it never became ready
// (so a broken group fails the test instead of hanging the suite).
template <class T>
bool ready_within(std::future<T>& f, std::chrono::seconds guard = 60s) {
  return f.wait_for(guard) == std::future_status::ready;
}

TEST(TaskGroupTest, WaitReturnsOnceEveryTaskHasEnded) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  TaskGroup group(rt);
  Notify release;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn([&]() -> awaitable<void> {
      co_await release.notified();
      ++done;
      release.notify_one();  // passes the permit on to the next
    }));
  }
  EXPECT_EQ(group.running(), 3u);
  auto waited = std::async(std::launch::async, [&] { block_on(rt, group.wait()); });
  auto blocked = std::async(std::launch::async, [&] { group.wait_blocking(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);

  release.notify_one();
  ASSERT_TRUE(ready_within(waited));
  ASSERT_TRUE(ready_within(blocked));
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(group.running(), 0u);
  // An idle group does not keep anybody waiting.
  block_on(rt, group.wait());
  group.wait_blocking();
}

// Whatever a task waits in, cancellation ends it promptly, and a task ended
// this way is not reported as failed.
TEST(TaskGroupTest, CancelAllEndsTasksStuckInTheirWaits) {
  log::Capture logs;
  Runtime rt(Runtime::Options{.io_threads = 2});
  TaskGroup group(rt);
  Notify never;
  std::atomic<int> started{0}, aborted{0}, reached_end{0};
  auto on_timer = [&]() -> awaitable<void> {
    ++started;
    try {
      co_await sleep_for(std::chrono::hours(1));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) ++aborted;
      throw;
    }
    ++reached_end;
  };
  auto on_notify = [&]() -> awaitable<void> {
    ++started;
    co_await never.notified();
    ++reached_end;
  };
  ASSERT_TRUE(group.spawn(on_timer, "timer"));
  ASSERT_TRUE(group.spawn(on_notify, "notify"));
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));

  group.cancel_all();
  auto waited = std::async(std::launch::async, [&] { group.wait_blocking(); });
  ASSERT_TRUE(ready_within(waited));
  EXPECT_EQ(aborted.load(), 1);
  EXPECT_EQ(reached_end.load(), 0);
  EXPECT_TRUE(logs.with_message("task failed").empty());

  // The group still takes tasks, and they are not cancelled by the past.
  std::promise<void> ran;
  ASSERT_TRUE(group.spawn([&]() -> awaitable<void> {
    co_await sleep_for(1ms);
    ran.set_value();
  }));
  auto later = ran.get_future();
  ASSERT_TRUE(ready_within(later));
}

TEST(TaskGroupTest, TaskCancelledBeforeItBeganNeverRuns) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  TaskGroup group(rt);
  // Hold the only io thread so that the task stays queued.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  boost::asio::post(rt.io(), [held] { held.wait(); });
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.spawn([&]() -> awaitable<void> {
    ran = true;
    co_return;
  }));
  group.cancel_all();
  hold.set_value();
  auto waited = std::async(std::launch::async, [&] { group.wait_blocking(); });
  ASSERT_TRUE(ready_within(waited));
  EXPECT_FALSE(ran.load());
}

// At exit a group is cancelled while other threads may still be starting
// tasks in it (a process that ended wakes its watcher): the cancellation can
// reach a task's strand ahead of the task's first step. The task must then
// end unrun; a cancellation thrown from that first step instead would leave
// the io thread and end the process.
TEST(TaskGroupTest, CancelAllRacingSpawnsEndsTheTasksAndNothingElse) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  TaskGroup group(rt);
  std::atomic<bool> spawning{true};
  std::thread canceller([&] {
    while (spawning) group.cancel_all();
  });
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(group.spawn([]() -> awaitable<void> { co_return; }));
  }
  spawning = false;
  canceller.join();
  auto waited = std::async(std::launch::async, [&] { group.wait_blocking(); });
  ASSERT_TRUE(ready_within(waited));
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 7; }()), 7);
}

TEST(TaskGroupTest, ClosedGroupRefusesNewTasks) {
  log::Capture logs;
  Runtime rt(Runtime::Options{.io_threads = 1});
  TaskGroup group(rt);
  group.close();
  bool ran = false;
  EXPECT_FALSE(group.spawn(
      [&]() -> awaitable<void> {
        ran = true;
        co_return;
      },
      "late"));
  EXPECT_EQ(group.running(), 0u);
  group.wait_blocking();
  EXPECT_FALSE(ran);
  auto refused = logs.with_message("task refused: its group is closed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("task"), "late");
}

TEST(TaskGroupTest, FailedTaskIsLoggedAndCountsAsEnded) {
  log::Capture logs;
  Runtime rt(Runtime::Options{.io_threads = 2});
  TaskGroup group(rt);
  ASSERT_TRUE(group.spawn(
      []() -> awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("disk gone");
      },
      "sync loop"));
  auto waited = std::async(std::launch::async, [&] { group.wait_blocking(); });
  ASSERT_TRUE(ready_within(waited));
  auto failed = logs.with_message("task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("task"), "sync loop");
  EXPECT_EQ(failed[0].field("error"), "disk gone");
}

// Tasks started from many threads at once (io threads among them), some
// ending at once and some cancelled, all counted exactly once.
TEST(TaskGroupTest, ConcurrentSpawnsFromManyThreadsAreAllAccountedFor) {
  Runtime rt(Runtime::Options{.io_threads = 4});
  TaskGroup group(rt);
  constexpr int kThreads = 6, kEach = 200;
  std::atomic<int> finished{0};
  int short_ones = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) short_ones += (i + t) % 3 != 0;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if ((i + t) % 3 == 0) {
          // A long wait, ended by the cancellation below.
          ASSERT_TRUE(group.spawn([]() -> awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }));
        } else {
          // A task that starts another from its io thread.
          ASSERT_TRUE(group.spawn([&]() -> awaitable<void> {
            ++finished;
            group.spawn([&]() -> awaitable<void> {
              ++finished;
              co_return;
            });
            co_return;
          }));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return finished.load() == 2 * short_ones; }));
  group.close();
  group.cancel_all();
  auto waited = std::async(std::launch::async, [&] { block_on(rt, group.wait()); });
  ASSERT_TRUE(ready_within(waited));
  EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace kelvo::runtime
