/*
 * Checks what the table keeps per session id: the chat process, the item counter and the locks. An
 * entry comes into being on first use, and take drops it with its counter. Once shutdown has run,
 * the table accepts no further chat process and stops the one it is offered.
 */
#include "core/sessions/process_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/sessions/chat_proc.h"

namespace kelvo::sessions {
namespace {

// A chat process that only counts how often it was stopped.
class CountingChat final : public ChatProc {
 public:
  boost::asio::awaitable<bool> input_open() override { co_return true; }
  boost::asio::awaitable<Result<void>> send_line(const boost::json::value&) override { co_return ok(); }
  // Counts calls instead of setting a flag, so that a second stop would show as 2.
  void kill() override { ++kills; }
  std::atomic<int> kills{0};
};

TEST(ProcessTableTest, AChatProcessTakesTheSlotAndOnlyReleasesTheOneBefore) {
  ProcessTable table;
  auto first = std::make_shared<CountingChat>();
  auto second = std::make_shared<CountingChat>();
  ASSERT_TRUE(table.track_chat("s", first));
  EXPECT_EQ(table.chat("s"), first);
  EXPECT_TRUE(table.procs_of("s").empty()) << "an entry without terminal processes";
  ASSERT_TRUE(table.track_chat("s", second));
  EXPECT_EQ(table.chat("s"), second);
  // One owner left means the local variable alone. The replaced process is released but not
  // killed, so stopping it is up to whoever still holds it.
  EXPECT_EQ(first.use_count(), 1) << "the table let go of the first";
  EXPECT_EQ(first->kills, 0);

  table.shutdown();
  EXPECT_EQ(second->kills, 1);
  auto late = std::make_shared<CountingChat>();
  const auto refused = table.track_chat("s", late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shutting down");
  EXPECT_EQ(late->kills, 1) << "nothing else would stop it";
  EXPECT_EQ(table.chat("s"), nullptr);
}

TEST(ProcessTableTest, TheItemCounterIsSetOncePerEntry) {
  ProcessTable table;
  // Asking without a start value creates nothing; it finds a counter or gives null.
  EXPECT_EQ(table.item_counter("s"), nullptr);
  const ItemCounter counter = table.item_counter("s", 5);
  ASSERT_NE(counter, nullptr);
  counter->fetch_add(1);
  // The counter went from 5 to 6 above. The start value 1 is ignored because the entry has a
  // counter already, so the load below still gives 6.
  EXPECT_EQ(table.item_counter("s", 1), counter) << "a later maximum does not reset it";
  EXPECT_EQ(table.item_counter("s"), counter);
  EXPECT_EQ(counter->load(), 6u);
  EXPECT_NE(table.item_counter("t", 5), counter);

  // Archiving drops the entry, and the counter with it.
  table.take("s");
  EXPECT_EQ(table.item_counter("s"), nullptr);
}

TEST(ProcessTableTest, TheChatLockIsTheSessionsOwn) {
  ProcessTable table;
  const auto lock = table.chat_lock("s");
  // Kept in a variable, so the lock stays held to the end of the test. The guards tried below are
  // temporaries that let go at the end of their statement.
  auto held = lock->try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(table.chat_lock("s")->try_lock().owns_lock()) << "the same lock while held";
  EXPECT_TRUE(table.chat_lock("t")->try_lock().owns_lock());
  EXPECT_TRUE(table.session_lock("s")->try_lock().owns_lock()) << "apart from the session lock";
}

}  // namespace
}  // namespace kelvo::sessions
