#include "core/runtime/wait_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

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

}  // namespace
}  // namespace kelvo::runtime::detail
