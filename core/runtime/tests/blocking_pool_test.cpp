#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>

#include "core/runtime/blocking_pool.h"

namespace kelvo::runtime {
namespace {

// A gate that jobs wait on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BlockingPoolTest, GrowsSoThatBlockedJobsDoNotQueueBehindEachOther) {
  BlockingPool pool;
  Gate gate;
  std::latch all_started(4);
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      all_started.count_down();
      gate.wait();
    });
  }
  // Would never return if the four jobs shared fewer than four threads.
  all_started.wait();
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.release();
}

TEST(BlockingPoolTest, JobsBeyondTheThreadLimitWaitTheirTurn) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 2});
  Gate gate;
  std::latch two_started(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    pool.submit([&] {
      two_started.count_down();
      gate.wait();
      ++done;
    });
  }
  std::latch third_ran(1);
  pool.submit([&] {
    EXPECT_GE(done.load(), 1);  // only after a thread came free
    third_ran.count_down();
  });
  two_started.wait();
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.release();
  third_ran.wait();
}

TEST(BlockingPoolTest, ShutdownDropsQueuedJobsAndWaitsForRunningOnes) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 1});
  Gate gate;
  std::latch started(1);
  std::atomic<bool> first_finished{false}, second_ran{false};
  pool.submit([&] {
    started.count_down();
    gate.wait();
    first_finished = true;
  });
  // The queued job opens the gate when it is destroyed unrun, which only
  // shutdown does; so the running job can only finish after the drop.
  struct OpenOnDrop {
    Gate* gate;
    ~OpenOnDrop() { gate->release(); }
  };
  auto opener = std::shared_ptr<OpenOnDrop>(new OpenOnDrop{&gate});
  pool.submit([&, opener] { second_ran = true; });
  opener.reset();
  started.wait();
  pool.shutdown();
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(second_ran);
  pool.submit([&] { second_ran = true; });  // after shutdown: dropped
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(second_ran);
}

TEST(BlockingPoolTest, IdleThreadsEndAfterKeepAlive) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 4, .keep_alive = std::chrono::milliseconds(1)});
  std::latch ran(1);
  pool.submit([&] { ran.count_down(); });
  ran.wait();
  // The thread ends by itself; shutdown then has nothing to wait for.
  while (pool.thread_count() != 0) std::this_thread::yield();
  SUCCEED();
}

}  // namespace
}  // namespace kelvo::runtime
