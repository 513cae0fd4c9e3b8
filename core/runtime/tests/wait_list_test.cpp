#include "core/runtime/wait_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/support/task_fate.h"

namespace kelvo::runtime::detail {
namespace {

using boost::asio::awaitable;

using kelvo::testing::EndMark;
using kelvo::testing::Fate;

awaitable<void> wait_on(std::shared_ptr<WaitList> list, std::shared_ptr<bool> ready, Fate* fate) {
  EndMark mark{fate};
  std::function<bool()> test = [ready] { return *ready; };
  co_await list->wait(std::move(test));
  fate->resumed = true;
}

// One io_context driven by the test thread alone, so that "nothing was
// posted" can be checked exactly.
class WaitListTest : public ::testing::Test {
 protected:
  // Starts a task waiting on the list; its fate outlives every frame.
  const Fate& start(std::shared_ptr<bool> ready) {
    Fate* fate = &fates_.emplace_back();
    boost::asio::co_spawn(io_, wait_on(list_, std::move(ready), fate), boost::asio::detached);
    return *fate;
  }
  std::size_t run_ready() {
    io_.restart();
    return io_.poll();
  }

  std::deque<Fate> fates_;
  boost::asio::io_context io_;
  std::shared_ptr<WaitList> list_ = WaitList::create();
};

TEST_F(WaitListTest, AbandonedWaitersEndWithoutResumingAndWakesReachNobody) {
  auto never = std::make_shared<bool>(false);
  const Fate& a = start(never);
  const Fate& b = start(never);
  run_ready();
  {
    std::lock_guard lock(list_->mutex);
    ASSERT_EQ(list_->size(), 2u);
  }

  list_->abandon();
  run_ready();  // the frames are destroyed through their executor
  for (const Fate* f : {&a, &b}) {
    EXPECT_FALSE(f->resumed);
    EXPECT_TRUE(f->ended);
  }

  // A later waiter that would have to wait is dropped at once; one whose
  // test already holds completes as usual.
  const Fate& late = start(never);
  const Fate& ready_now = start(std::make_shared<bool>(true));
  run_ready();
  EXPECT_FALSE(late.resumed);
  EXPECT_TRUE(late.ended);
  EXPECT_TRUE(ready_now.resumed);

  // A producer that still wakes the list posts nothing at all.
  {
    std::lock_guard lock(list_->mutex);
    *never = true;
    EXPECT_EQ(list_->wake_all(), 0u);
    EXPECT_FALSE(list_->wake_one());
  }
  EXPECT_EQ(run_ready(), 0u);
}

// A timed wait ends one way only: at once when ready, by a wake (its timer
// then goes, leaving the context no work), or by its limit (it then leaves
// the list, and a later wake finds nobody).
TEST_F(WaitListTest, TimedWaitsEndByReadinessWakeOrLimit) {
  using namespace std::chrono_literals;
  enum class End { ReadyAtOnce, Woken, Limit };
  for (End end : {End::ReadyAtOnce, End::Woken, End::Limit}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto ready = std::make_shared<bool>(end == End::ReadyAtOnce);
    std::optional<bool> got;
    auto timed = [](std::shared_ptr<WaitList> list, std::shared_ptr<bool> r, std::chrono::milliseconds limit,
                    std::optional<bool>* out) -> awaitable<void> {
      std::function<bool()> test = [r] { return *r; };
      *out = co_await list->wait_for(std::move(test), limit);
    };
    boost::asio::co_spawn(io_, timed(list_, ready, end == End::Limit ? 1ms : 1h, &got), boost::asio::detached);
    run_ready();
    if (end == End::Woken) {
      std::lock_guard lock(list_->mutex);
      ASSERT_EQ(list_->size(), 1u);
      *ready = true;
      EXPECT_EQ(list_->wake_all(), 1u);
    }
    // Returns once the context has no work left: a timer left behind
    // would hold it for an hour.
    io_.restart();
    io_.run_for(60s);
    EXPECT_TRUE(io_.stopped());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, end != End::Limit);
    std::lock_guard lock(list_->mutex);
    EXPECT_EQ(list_->size(), 0u);
    EXPECT_EQ(list_->wake_all(), 0u);
  }
}

}  // namespace
}  // namespace kelvo::runtime::detail
