#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log/capture.h"
#include "core/runtime/launch.h"
#include "core/runtime/notify.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"

namespace kelvo::runtime {
namespace {

TEST(TaskTest, SpawnBlockingRunsOffTheRuntimeAndResumesOnIt) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  auto [io_thread, pool_thread, after] = block_on(rt, []() -> awaitable<std::tuple<std::thread::id, std::thread::id, std::thread::id>> {
    auto io = std::this_thread::get_id();
    auto pool = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::make_tuple(io, pool, std::this_thread::get_id());
  }());
  EXPECT_NE(io_thread, pool_thread);
  EXPECT_EQ(io_thread, after);
}

TEST(TaskTest, ExceptionsCrossBackToTheAwaitingTask) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  EXPECT_THROW(block_on(rt, []() -> awaitable<void> {
                 co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
               }()),
               std::runtime_error);
  int v = block_on(rt, []() -> awaitable<int> {
    co_await spawn_blocking([] {});
    co_return co_await spawn_blocking([] { return 42; });
  }());
  EXPECT_EQ(v, 42);
}

TEST(TaskTest, SpawnBlockingCarriesResultsThatOwnMemory) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  auto words = block_on(rt, []() -> awaitable<std::vector<std::string>> {
    auto job = [w = std::vector<std::string>{"a", std::string(100, 'b')}] { return w; };
    co_return co_await spawn_blocking(job);
  }());
  EXPECT_EQ(words, (std::vector<std::string>{"a", std::string(100, 'b')}));
  auto text = block_on(rt, []() -> awaitable<std::string> {
    co_return co_await spawn_blocking([] { return std::string(1000, 'x'); });
  }());
  EXPECT_EQ(text, std::string(1000, 'x'));
}

struct Counted {
  static inline std::atomic<int> live{0};
  std::string payload = std::string(64, 'p');
  Counted() { ++live; }
  Counted(const Counted& o) : payload(o.payload) { ++live; }
  Counted(Counted&& o) noexcept : payload(std::move(o.payload)) { ++live; }
  ~Counted() { --live; }
};

// Jobs that own memory are passed by name (an inline one no longer
// compiles): every copy the job goes through is destroyed exactly once.
TEST(TaskTest, JobThatOwnsMemoryIsTakenOverAndDestroyedOnce) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  {
    auto n = block_on(rt, []() -> awaitable<std::size_t> {
      auto job = [c = Counted{}, s = std::string(200, 'z')] { return c.payload.size() + s.size(); };
      co_return co_await spawn_blocking(job);
    }());
    EXPECT_EQ(n, 264u);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

// A compute job is the caller's still after it ran: what it captured is
// there for the next run, and every copy is destroyed exactly once.
TEST(TaskTest, ComputeJobsAreCopiedAndTheCallersStaysWhole) {
  Runtime rt(Runtime::Options{.io_threads = 1});
  {
    auto runs = block_on(rt, []() -> awaitable<std::vector<std::size_t>> {
      auto job = [c = Counted{}, s = std::make_shared<std::string>(200, 'z')] {
        return c.payload.size() + (s ? s->size() : 0);
      };
      std::vector<std::size_t> out;
      out.push_back(co_await spawn_compute(job));
      out.push_back(co_await spawn_compute(job));
      out.push_back(job());
      co_return out;
    }());
    EXPECT_EQ(runs, (std::vector<std::size_t>{264u, 264u, 264u}));
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(TaskTest, FailedDetachedTaskIsLoggedAndTheRuntimeKeepsGoing) {
  log::Capture logs;
  Runtime rt(Runtime::Options{.io_threads = 2});
  Notify failed;
  spawn(rt, [&]() -> awaitable<void> {
    failed.notify_one();
    throw std::runtime_error("boom");
    co_return;
  }, "setup");
  block_on(rt, failed.notified());
  // The runtime still runs tasks afterwards.
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 1; }()), 1);
  // The log line is written after the task ended.
  ASSERT_TRUE(kelvo::testing::eventually([&] { return !logs.with_message("task failed").empty(); }));
  auto lines = logs.with_message("task failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("task"), "setup");
  EXPECT_EQ(lines[0].field("error"), "boom");
}

// A task's blocking work goes to the pool of the runtime that runs it, even
// when another runtime was created after it (tests and tools run several).
TEST(TaskTest, SpawnBlockingUsesThePoolOfTheTasksOwnRuntime) {
  Runtime first(Runtime::Options{.io_threads = 1});
  Runtime second(Runtime::Options{.io_threads = 1});
  for (Runtime* rt : {&first, &second}) {
    EXPECT_EQ(rt->blocking().thread_count(), 0u);
    // Also from a strand of the runtime, where the group's tasks run.
    auto on_strand = boost::asio::make_strand(rt->io());
    auto done = boost::asio::co_spawn(on_strand, []() -> awaitable<int> {
      co_return co_await spawn_blocking([] { return 7; });
    }(), boost::asio::use_future);
    EXPECT_EQ(done.get(), 7);
    EXPECT_EQ(rt->blocking().thread_count(), 1u);
  }
  EXPECT_EQ(&Runtime::of(first.io().get_executor()), &first);
  EXPECT_EQ(&Runtime::of(boost::asio::make_strand(second.io())), &second);
}

// A connection's work stays on the thread its context gave it, across
// waits on the io context's strands and on the blocking pool; contexts are
// handed out in turn, each with a thread of its own.
TEST(TaskTest, ConnectionExecutorsKeepTheirWorkOnOneThread) {
  Runtime rt(Runtime::Options{.io_threads = 2, .connection_contexts = true});
  auto hop = [](boost::asio::any_io_executor elsewhere) -> awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    for (int i = 0; i < 20; ++i) {
      co_await boost::asio::post(elsewhere, boost::asio::use_awaitable);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      seen.push_back(std::this_thread::get_id());
      auto pool = co_await spawn_blocking([] { return std::this_thread::get_id(); });
      EXPECT_NE(pool, seen.front());
      seen.push_back(std::this_thread::get_id());
    }
    co_return seen;
  };
  std::vector<boost::asio::any_io_executor> given;
  std::vector<std::future<std::vector<std::thread::id>>> runs;
  for (int i = 0; i < 3; ++i) {
    given.push_back(rt.connection_executor());
    EXPECT_EQ(&Runtime::of(given.back()), &rt);
    runs.push_back(boost::asio::co_spawn(given.back(), hop(boost::asio::make_strand(rt.io())), boost::asio::use_future));
  }
  std::vector<std::thread::id> threads;
  for (auto& run : runs) {
    const auto seen = run.get();
    for (const auto& id : seen) EXPECT_EQ(id, seen.front());
    threads.push_back(seen.front());
  }
  EXPECT_NE(threads[0], threads[1]) << "two contexts, two threads";
  EXPECT_EQ(threads[0], threads[2]) << "the third connection goes to the first context again";
  EXPECT_TRUE(given[0] == given[2]);
}

TEST(TaskTest, AnExecutorOfNoRuntimeIsRefused) {
  boost::asio::io_context bare;
  EXPECT_THROW(Runtime::of(bare.get_executor()), std::logic_error);
}

// A cancellation reaches a coroutine before its first step (a task group
// cancelled at exit while the task's start is still queued on its strand)
// or while it waits. Either way it ends the coroutine and goes to the
// caller's token; nothing is thrown into the thread that runs it, where it
// would end the process.
TEST(LaunchTest, ACancellationEndsTheTaskAndGoesToTheTokenOnly) {
  namespace asio = boost::asio;
  for (const bool before_first_step : {true, false}) {
    SCOPED_TRACE(before_first_step ? "before the first step" : "while the task waits");
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::cancellation_signal cancel;
    const auto emit = [&] { cancel.emit(asio::cancellation_type::all); };
    if (before_first_step) asio::post(strand, emit);
    bool began = false;
    std::string outcome = "no outcome";
    launch(strand,
           [](bool* began) -> awaitable<void> {
             *began = true;
             co_await sleep_for(std::chrono::hours(1));
           }(&began),
           asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
             try {
               if (e) std::rethrow_exception(e);
               outcome = "ended";
             } catch (const boost::system::system_error& ex) {
               outcome = ex.code() == asio::error::operation_aborted ? "cancelled" : ex.code().message();
             }
           }));
    if (!before_first_step) asio::post(strand, emit);
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(began, !before_first_step);
  }
}

}  // namespace
}  // namespace kelvo::runtime
