#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <tuple>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/notify.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::runtime {
namespace {

namespace asio = boost::asio;
using namespace runtime::operators;

// A value without a default constructor, as most results are.
struct Num {
  explicit Num(int v) : value(v) {}
  int value;
  bool operator==(const Num&) const = default;
};

// Finishes after one trip through the executor, so that on a runtime with
// several io threads the parts of a group finish on other threads while the
// group is still being started.
awaitable<Num> after_a_hop(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return Num(value);
}

awaitable<void> hop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The fault this guards against shows under ThreadSanitizer: with Asio's
// own operators, the thread that starts a group and the thread that
// finishes it write the awaiting task's cancellation slot at once.
TEST(OperatorsTest, ManyGroupsAtOnceOnSeveralThreads) {
  Runtime rt(Runtime::Options{.io_threads = 4});
  constexpr int kTasks = 64;
  constexpr int kRounds = 150;
  std::atomic<int> remaining{kTasks};
  std::atomic<int> wrong{0};
  std::promise<void> all_done;
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt, [&]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto all = co_await (after_a_hop(i) && after_a_hop(i + 1) && after_a_hop(i + 2));
        if (all != std::tuple<Num, Num, Num>{Num(i), Num(i + 1), Num(i + 2)}) ++wrong;
        auto first = co_await (hop() || after_a_hop(i));
        if (first.index() > 1) ++wrong;
      }
      if (--remaining == 0) all_done.set_value();
    });
  }
  all_done.get_future().get();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OperatorsTest, FirstToFinishWinsAndTheOtherIsCancelled) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  Notify never;
  bool loser_cancelled = false;
  auto loser = [&]() -> awaitable<void> {
    try {
      co_await never.notified();
    } catch (const boost::system::system_error& e) {
      loser_cancelled = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  auto r = block_on(rt, [&]() -> awaitable<std::variant<std::monostate, Num>> {
    co_return co_await (loser() || after_a_hop(7));
  }());
  EXPECT_EQ(r, (std::variant<std::monostate, Num>{std::in_place_index<1>, Num(7)}));
  EXPECT_TRUE(loser_cancelled);
}

// The awaiting task resumes on its own executor; on a strand, the parts run
// on that strand too, so code already serialised by it stays serialised.
TEST(OperatorsTest, PartsRunOnTheAwaitingTasksStrandAndItKeepsItsExecutor) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  auto strand = asio::make_strand(rt.io().get_executor());
  auto on_strand = [&]() -> awaitable<bool> {
    co_await hop();
    co_return strand.running_in_this_thread();
  };
  // On the task's own strand, not one made inside it: a strand of their own
  // would be one more co_spawn, whose cancellation reaches it late.
  auto task_executor = [&]() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    co_return ex.target<decltype(strand)>() != nullptr && *ex.target<decltype(strand)>() == strand;
  };
  std::promise<std::tuple<bool, bool, bool>> seen;
  std::promise<std::tuple<bool, bool>> own;
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        auto [a, b] = co_await (on_strand() && on_strand());
        seen.set_value({a, b, strand.running_in_this_thread()});
        auto [c, d] = co_await (task_executor() && task_executor());
        own.set_value({c, d});
      },
      asio::detached);
  EXPECT_EQ(seen.get_future().get(), std::make_tuple(true, true, true));
  EXPECT_EQ(own.get_future().get(), std::make_tuple(true, true)) << "the parts run on the task's own strand";

  auto same_executor = block_on(rt, [&]() -> awaitable<bool> {
    auto before = co_await asio::this_coro::executor;
    co_await (hop() && hop());
    co_return before == co_await asio::this_coro::executor;
  }());
  EXPECT_TRUE(same_executor);
}

}  // namespace
}  // namespace kelvo::runtime
