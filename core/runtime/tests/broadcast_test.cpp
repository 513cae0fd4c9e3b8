#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/broadcast.h"
#include "core/runtime/notify.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::runtime {
namespace {

using namespace runtime::operators;

template <class T>
T value_of(const TryRecvResult<T>& r) {
  EXPECT_EQ(r.index(), 0u) << "expected a value";
  return r.index() == 0 ? std::get<0>(r) : T{};
}

TEST(BroadcastTest, EveryReceiverGetsEverythingSentAfterItSubscribed) {
  Sender<int> tx(8);
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(value_of(early.try_recv()), 1);
  EXPECT_EQ(value_of(early.try_recv()), 2);
  EXPECT_EQ(early.try_recv().index(), 3u);  // Empty
  EXPECT_EQ(value_of(late.try_recv()), 2);
  EXPECT_EQ(late.try_recv().index(), 3u);
}

TEST(BroadcastTest, SlowReceiverSkipsAheadAndLearnsHowManyItMissed) {
  Sender<int> tx(4);
  auto slow = tx.subscribe();
  auto copy = slow;  // a copy reads from the same position, independently
  for (int i = 0; i < 10; ++i) tx.send(i);
  // 10 sent, ring of 4: values 0..5 are gone.
  auto r = slow.try_recv();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<Lagged>(r).missed, 6u);
  for (int expect = 6; expect < 10; ++expect) EXPECT_EQ(value_of(slow.try_recv()), expect);
  EXPECT_EQ(slow.try_recv().index(), 3u);
  EXPECT_EQ(std::get<Lagged>(copy.try_recv()).missed, 6u);
}

TEST(BroadcastTest, ReceiversDrainThenSeeClosedWhenEverySenderIsGone) {
  std::optional<Sender<std::string>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  std::optional<Sender<std::string>> second(*tx);
  tx->send("a");
  tx.reset();
  EXPECT_EQ(rx.try_recv().index(), 0u);
  EXPECT_EQ(rx.try_recv().index(), 3u);  // a sender remains: empty, not closed
  second.reset();
  EXPECT_EQ(rx.try_recv().index(), 2u);
}

TEST(BroadcastTest, ReceiverCountFollowsReceiverLifetimes) {
  Sender<int> tx(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  {
    auto a = tx.subscribe();
    auto b = a;
    auto c = std::move(b);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.send(1);  // no receivers: not an error
}

// A value is let go once every receiver that was to get it has read it or
// is gone (a copied receiver counts as one more), not when overwritten;
// one sent to nobody is not kept at all.
TEST(BroadcastTest, AValueIsLetGoOnceEveryReceiverHasIt) {
  Sender<std::shared_ptr<int>> tx(8);
  auto sent = [&tx](int v) {
    auto p = std::make_shared<int>(v);
    std::weak_ptr<int> w = p;
    tx.send(std::move(p));
    return w;
  };
  EXPECT_TRUE(sent(0).expired());
  auto a = tx.subscribe();
  std::optional<Receiver<std::shared_ptr<int>>> b(tx.subscribe());
  const auto one = sent(1);
  const auto two = sent(2);
  std::optional<Receiver<std::shared_ptr<int>>> c(*b);  // copied before reading: to get both too
  EXPECT_EQ(*value_of(a.try_recv()), 1);
  EXPECT_EQ(*value_of(b->try_recv()), 1);
  EXPECT_FALSE(one.expired());  // c has yet to read it
  EXPECT_EQ(*value_of(c->try_recv()), 1);
  EXPECT_TRUE(one.expired());
  b.reset();
  c.reset();
  EXPECT_FALSE(two.expired());  // a has yet to read it
  EXPECT_EQ(*value_of(a.try_recv()), 2);
  EXPECT_TRUE(two.expired());
  // A receiver that lags still gets what was not overwritten.
  std::vector<std::weak_ptr<int>> later;
  for (int i = 3; i < 13; ++i) later.push_back(sent(i));
  EXPECT_EQ(std::get<Lagged>(a.try_recv()).missed, 2u);
  for (int i = 5; i < 13; ++i) EXPECT_EQ(*value_of(a.try_recv()), i);
  for (const auto& w : later) EXPECT_TRUE(w.expired());
}

TEST(BroadcastTest, WaitingReceiverWakesOnSendAndCloses) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  std::optional<Sender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  Notify waiting;
  std::promise<std::vector<int>> got;
  spawn(rt, [&]() -> awaitable<void> {
    std::vector<int> values;
    waiting.notify_one();
    for (;;) {
      auto r = co_await rx.recv();
      if (r.index() == 2) break;
      values.push_back(std::get<0>(r));
    }
    got.set_value(values);
  });
  block_on(rt, waiting.notified());
  tx->send(7);
  tx->send(8);
  tx.reset();
  EXPECT_EQ(got.get_future().get(), (std::vector<int>{7, 8}));
}

// One send wakes every waiting receiver, however many wait.
TEST(BroadcastTest, OneSendWakesEveryWaitingReceiver) {
  Runtime rt(Runtime::Options{.io_threads = 3});
  Sender<int> tx(4);
  constexpr int kReceivers = 20;
  std::vector<Receiver<int>> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::atomic<int> waiting{0}, woken{0};
  Notify all_waiting, all_woken;
  for (int i = 0; i < kReceivers; ++i) {
    spawn(rt, [&, i]() -> awaitable<void> {
      // Register as waiting first: this receive must suspend.
      auto r = co_await (rxs[i].recv() || [&]() -> awaitable<void> {
        if (++waiting == kReceivers) all_waiting.notify_one();
        co_await Notify().notified();  // never completes by itself
      }());
      EXPECT_EQ(std::get<0>(r), 9);
      if (++woken == kReceivers) all_woken.notify_one();
    });
  }
  block_on(rt, all_waiting.notified());
  tx.send(9);
  block_on(rt, all_woken.notified());
}

TEST(BroadcastTest, ReceiveCanBeCancelledAndResumedWithoutLoss) {
  Runtime rt(Runtime::Options{.io_threads = 2});
  Sender<int> tx(4);
  auto rx = tx.subscribe();
  Notify stop;
  block_on(rt, [&]() -> awaitable<void> {
    stop.notify_one();
    auto r = co_await (rx.recv() || stop.notified());
    // The variants merge: int, Lagged, Closed, then the monostate of `stop`.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    tx.send(5);
    auto v = co_await rx.recv();
    EXPECT_EQ(std::get<0>(v), 5);
  }());
}

// Senders on several threads, receivers of several speeds including one that
// never reads: nobody waits for anybody, and each live receiver accounts for
// every value as either received (in order) or reported missed.
TEST(BroadcastTest, ConcurrentSendersAndReceiversLoseNothingSilently) {
  Runtime rt(Runtime::Options{.io_threads = 4});
  constexpr int kSenders = 3, kPerSender = 20000, kReceivers = 4;
  constexpr std::uint64_t kTotal = kSenders * kPerSender;
  std::optional<Sender<std::uint64_t>> tx(std::in_place, 64);
  auto idle = tx->subscribe();  // never reads
  struct Tally {
    std::uint64_t received = 0, missed = 0;
    bool ordered = true;
  };
  std::vector<std::promise<Tally>> tallies(kReceivers);
  std::vector<Receiver<std::uint64_t>> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx->subscribe());
  for (int i = 0; i < kReceivers; ++i) {
    spawn(rt, [&, i]() -> awaitable<void> {
      Tally t;
      std::vector<std::uint64_t> last(kSenders, 0);
      for (;;) {
        auto r = co_await rxs[i].recv();
        if (r.index() == 2) break;
        if (r.index() == 1) {
          t.missed += std::get<1>(r).missed;
          continue;
        }
        auto v = std::get<0>(r);
        auto sender = v % kSenders, n = v / kSenders + 1;
        if (n <= last[sender]) t.ordered = false;
        last[sender] = n;
        ++t.received;
        if (i == 0 && t.received % 100 == 0) co_await sleep_for(std::chrono::microseconds(50));
      }
      tallies[i].set_value(t);
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < kPerSender; ++n) tx->send(static_cast<std::uint64_t>(n) * kSenders + s);
    });
  }
  for (auto& t : senders) t.join();
  tx.reset();
  for (auto& p : tallies) {
    auto t = p.get_future().get();
    EXPECT_EQ(t.received + t.missed, kTotal);
    EXPECT_TRUE(t.ordered);
  }
  EXPECT_EQ(std::get<Lagged>(idle.try_recv()).missed, kTotal - 64);
}

}  // namespace
}  // namespace kelvo::runtime
