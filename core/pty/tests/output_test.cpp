#include "core/pty/output.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvo::pty {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read number `i`: distinct text, so a lost, repeated or misplaced read shows.
std::string read_no(std::size_t i) { return "<" + std::to_string(i) + ">"; }

std::string joined(const Batch& batch) {
  std::string out;
  for (const Chunk& c : batch) out += *c;
  return out;
}

// Takes what the client has waiting: the bytes of a batch, "lagged:<n>",
// "closed" or "" (nothing).
std::string take(ClientReceiver& rx) {
  auto r = rx.try_recv();
  if (auto* batch = std::get_if<Batch>(&r)) {
    EXPECT_FALSE(batch->empty());
    return joined(*batch);
  }
  if (auto* lag = std::get_if<runtime::Lagged>(&r)) return "lagged:" + std::to_string(lag->missed);
  if (std::holds_alternative<runtime::Closed>(r)) return "closed";
  return "";
}

struct Resumes {
  std::atomic<int> count{0};
  void watch(Output& out) {
    out.set_resume([this] { ++count; });
  }
};

TEST(OutputTest, AClientGetsEveryReadHoweverFarBehindWhileAWatcherSkipsAhead) {
  Output out;
  auto client = out.attach();
  auto watcher = out.subscribe();
  std::string all;
  for (std::size_t i = 0; i < 3000; ++i) {
    out.append(read_no(i));
    all += read_no(i);
  }
  EXPECT_EQ(take(client.receiver), all) << "every read, in order, in one batch";
  EXPECT_EQ(take(client.receiver), "");

  auto first = watcher.receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first));
  EXPECT_EQ(std::get<runtime::Lagged>(first).missed, 3000u - Output::kWatcherLag);
  std::string watched;
  for (auto r = watcher.receiver.try_recv(); r.index() == 0; r = watcher.receiver.try_recv()) {
    watched += *std::get<Chunk>(r);
  }
  EXPECT_TRUE(all.ends_with(watched));
  const std::string oldest_held = read_no(3000 - Output::kWatcherLag);
  EXPECT_EQ(watched.substr(0, oldest_held.size()), oldest_held);
}

TEST(OutputTest, StreamingReadsDeferTheirWakeUntilFlushedButNeverWhenItMatters) {
  // A gap longer than the machine has been up, and than any test run:
  // whether a wake is deferred then depends on the output alone.
  constexpr auto kForever = std::chrono::years(100);
  Output out(Scrollback::kDefaultCapacity, Output::kClientWindow, kForever);
  auto client = out.attach();
  out.append("a", true);
  EXPECT_FALSE(out.wake_owed()) << "the first read after a quiet spell wakes at once";
  out.append("b", true);
  EXPECT_TRUE(out.wake_owed()) << "a read close behind a wake waits for the next";
  EXPECT_EQ(take(client.receiver), "ab") << "a deferred wake holds nothing back from a taker";
  out.flush();
  EXPECT_FALSE(out.wake_owed());

  const struct {
    const char* name;
    std::string bytes;
    bool may_defer;
  } at_once[] = {
      {"not asked to defer", "c", false},
      {"a backlog past the bound", std::string(Output::kWakeBytes, 'd'), true},
  };
  for (const auto& c : at_once) {
    SCOPED_TRACE(c.name);
    out.append("x", true);
    ASSERT_TRUE(out.wake_owed());
    out.append(c.bytes, c.may_defer);
    EXPECT_FALSE(out.wake_owed());
    take(client.receiver);
  }

  // A reader that is to pause must let its clients take at once.
  Output small(Scrollback::kDefaultCapacity, 100, kForever);
  auto full = small.attach();
  small.append("a", true);
  small.append("b", true);
  ASSERT_TRUE(small.wake_owed());
  EXPECT_FALSE(small.append(std::string(100, 'e'), true));
  EXPECT_FALSE(small.wake_owed());
}

TEST(OutputTest, AFullClientPausesReadingAndTakingResumesIt) {
  Output out(Scrollback::kDefaultCapacity, 100);
  Resumes resumes;
  resumes.watch(out);
  auto watcher = out.subscribe();  // never reads: holds nothing back
  EXPECT_TRUE(out.append(std::string(500, 'w'))) << "no client: reading never pauses";

  auto a = out.attach();
  auto b = out.attach();
  EXPECT_TRUE(out.append(std::string(60, 'x')));
  EXPECT_EQ(take(b.receiver), std::string(60, 'x'));
  EXPECT_FALSE(out.append(std::string(40, 'y'))) << "a holds a window unread";
  EXPECT_EQ(resumes.count, 0);
  EXPECT_EQ(take(b.receiver), std::string(40, 'y'));
  EXPECT_EQ(resumes.count, 0) << "a is still full";
  EXPECT_EQ(take(a.receiver), std::string(60, 'x') + std::string(40, 'y'));
  EXPECT_EQ(resumes.count, 1);

  // A full client that leaves holds nothing back either.
  EXPECT_FALSE(out.append(std::string(100, 'z')));
  EXPECT_EQ(take(b.receiver), std::string(100, 'z'));
  { auto gone = std::move(a); }
  EXPECT_EQ(resumes.count, 2);
  EXPECT_TRUE(out.append("after"));
  EXPECT_EQ(take(b.receiver), "after");
}

// A reader thread that stops while `append` says so, as the terminal's
// reader does, and a client that takes only while the reader is paused: each
// batch is a window's worth (plus one read at most), and nothing is lost.
TEST(OutputTest, BackPressureHoldsAClientToAWindowAndLosesNothing) {
  constexpr std::size_t kWindow = 64 << 10;
  constexpr std::size_t kReads = 4000;
  Output out(Scrollback::kDefaultCapacity, kWindow);
  std::mutex m;
  std::condition_variable cv;
  bool resumed = false;
  std::atomic<bool> paused{false}, done{false};
  out.set_resume([&] {
    std::lock_guard lock(m);
    resumed = true;
    cv.notify_all();
  });
  auto client = out.attach();
  std::string all;  // the reader's until it is joined
  std::thread reader([&] {
    for (std::size_t i = 0; i < kReads; ++i) {
      const std::string read = std::string(i % 2000, '.') + read_no(i);
      all += read;
      {
        std::lock_guard lock(m);
        resumed = false;  // before the append: a resume may come at once
      }
      if (out.append(read)) continue;
      paused = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return resumed; });
      paused = false;
    }
    out.close();
    done = true;
  });
  std::string got;
  std::size_t batches = 0, largest = 0;
  for (;;) {
    while (!paused && !done) std::this_thread::yield();
    const std::string taken = take(client.receiver);
    if (taken == "closed") break;
    ASSERT_FALSE(taken.starts_with("lagged")) << taken;
    largest = std::max(largest, taken.size());
    batches += taken.empty() ? 0 : 1;
    got += taken;
  }
  reader.join();
  EXPECT_TRUE(got == all) << got.size() << " of " << all.size() << " bytes";
  EXPECT_LT(largest, kWindow + 2000 + 8) << "at most a window and one read waited";
  EXPECT_GT(batches, all.size() / (kWindow + 2008)) << "the reader paused every window";
}

// While reading is paused, the reader ticks: a full client that took nothing
// for the stall time is skipped, provided another keeps up.
TEST(OutputTest, TicksSkipOnlyAClientThatStoppedWhileAnotherKeepsUp) {
  struct Case {
    const char* name;
    bool other_takes;         // the other client takes what there is
    Clock::duration stopped;  // since the stopped client's last take
    bool skipped;
  };
  const Case cases[] = {
      {"another keeps up", true, Output::kStall, true},
      {"not stopped long enough", true, Output::kStall - 300ms, false},
      {"every client stopped", false, Output::kStall * 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out(Scrollback::kDefaultCapacity, 100);
    Resumes resumes;
    resumes.watch(out);
    auto stopped = out.attach();
    auto other = out.attach();
    const Clock::time_point t0{};
    EXPECT_FALSE(out.append(std::string(100, 'a')));
    if (c.other_takes) {
      EXPECT_EQ(take(other.receiver), std::string(100, 'a'));
    }
    out.tick(t0);  // the first tick notes when each was last seen taking
    EXPECT_EQ(resumes.count, 0);
    if (c.other_takes) {
      // Reading goes on only when nobody is full: here the stopped one is.
      out.tick(t0 + c.stopped / 2);
      EXPECT_EQ(resumes.count, 0);
    }
    out.tick(t0 + c.stopped);
    if (!c.skipped) {
      EXPECT_EQ(resumes.count, 0) << "stays paused";
      EXPECT_EQ(take(stopped.receiver), std::string(100, 'a'));
      continue;
    }
    EXPECT_EQ(resumes.count, 1);
    EXPECT_EQ(take(stopped.receiver), "lagged:1") << "told once";
    EXPECT_TRUE(out.append("newest"));
    EXPECT_EQ(take(stopped.receiver), "newest");
    EXPECT_EQ(take(other.receiver), "newest");
  }
}

TEST(OutputTest, ClosedAfterTheLastReadAndOnlyTakenReadsAreLetGo) {
  Output out;
  auto early = out.attach();
  auto watcher = out.subscribe();
  out.append("one");
  out.append("two");
  out.close();
  out.append("after close");  // kept for the screen only
  auto late = out.attach();
  EXPECT_EQ(late.snapshot, "onetwoafter close");
  EXPECT_EQ(take(late.receiver), "closed");

  auto r = early.receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<Batch>(r));
  Batch batch = std::get<Batch>(std::move(r));
  EXPECT_EQ(joined(batch), "onetwo");
  EXPECT_EQ(batch[0].use_count(), 2) << "held for the watcher still";
  EXPECT_EQ(take(early.receiver), "closed");
  EXPECT_EQ(*std::get<Chunk>(watcher.receiver.try_recv()), "one");
  EXPECT_EQ(batch[0].use_count(), 1) << "taken by everybody: let go";
  EXPECT_EQ(*std::get<Chunk>(watcher.receiver.try_recv()), "two");
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(watcher.receiver.try_recv()));

  // Nobody listening: nothing but the scrollback is kept.
  Output idle;
  idle.append("unheard");
  auto after = idle.attach();
  EXPECT_EQ(after.snapshot, "unheard");
  EXPECT_EQ(take(after.receiver), "");
}

// A timed wait gives the read that comes, nothing once its limit passed,
// and the close; each leaves no timer behind to hold the context.
TEST(OutputTest, AWatcherWaitsForTheNextReadOrItsLimit) {
  Output out;
  auto watcher = out.subscribe();
  boost::asio::io_context io;
  auto next = [&](Clock::duration limit, std::function<void()> meanwhile) -> std::string {
    std::string got = "pending";
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await watcher.receiver.recv_within(limit);
          if (!r) {
            got = "nothing";
          } else if (auto* chunk = std::get_if<Chunk>(&*r)) {
            got = **chunk;
          } else {
            got = std::holds_alternative<runtime::Closed>(*r) ? "closed" : "lagged";
          }
        },
        boost::asio::detached);
    io.restart();
    io.poll();
    if (meanwhile) meanwhile();
    io.restart();
    io.run_for(60s);
    EXPECT_TRUE(io.stopped());
    return got;
  };
  EXPECT_EQ(next(1h, [&] { out.append("late"); }), "late");
  EXPECT_EQ(next(1ms, nullptr), "nothing");
  out.append("waiting");
  EXPECT_EQ(next(1h, nullptr), "waiting") << "already there: taken at once";
  EXPECT_EQ(next(1h, [&] { out.close(); }), "closed");
}

// What a watcher has waiting; a skip drops what it saw before, as what
// follows a skip continues elsewhere.
void drain(WatchReceiver& rx, std::string& seen) {
  for (auto r = rx.try_recv(); r.index() < 2; r = rx.try_recv()) {
    if (auto* chunk = std::get_if<Chunk>(&r)) {
      seen += **chunk;
    } else {
      seen.clear();
    }
  }
}

TEST(OutputTest, AParkedWatcherIsCalledOnceForTheNextReadOrTheClose) {
  Output out;
  auto watcher = out.subscribe();
  int calls = 0;
  std::string seen;
  const auto parked = [&] { watcher.receiver.on_news([&] { ++calls; }); };

  parked();
  EXPECT_EQ(calls, 0) << "nothing to take yet";
  out.append("a");
  out.append("b");
  EXPECT_EQ(calls, 1) << "once, for the first read only";
  parked();
  EXPECT_EQ(calls, 2) << "reads waiting: called at once";
  drain(watcher.receiver, seen);

  parked();
  watcher.receiver.on_news([&] { calls += 10; });
  out.append("c");
  EXPECT_EQ(calls, 12) << "a later callback replaces the one not called";

  auto other = out.subscribe();
  int other_calls = 0;
  other.receiver.on_news([&] { ++other_calls; });
  { auto gone = std::move(other); }
  out.append("d");
  EXPECT_EQ(other_calls, 0) << "a receiver that left drops its callback";

  drain(watcher.receiver, seen);
  parked();
  out.close();
  EXPECT_EQ(calls, 13) << "the close calls it";
  parked();
  EXPECT_EQ(calls, 14) << "after the close: at once";
}

TEST(OutputTest, SnapshotAndReceiverHaveNoGapOrOverlapUnderConcurrentOutput) {
  constexpr std::size_t kScrollback = 4096;
  Output out(kScrollback);
  constexpr std::size_t kReads = 20000;
  constexpr int kListeners = 40;
  std::string all;  // written by the appender only until it is joined
  std::atomic<std::size_t> appended{0};
  std::thread appender([&] {
    for (std::size_t i = 0; i < kReads; ++i) {
      out.append(read_no(i));
      all += read_no(i);
      appended = i + 1;
    }
  });
  std::vector<Attachment> clients;
  std::vector<Subscription> watchers;
  std::vector<std::string> seen_by_clients, seen_by_watchers;
  for (int i = 0; i < kListeners; ++i) {
    // Spread over the output (a fixed amount: a reader that cannot keep up
    // would otherwise have ever more to take).
    while (appended.load() < i * kReads / kListeners) std::this_thread::yield();
    clients.push_back(out.attach());
    watchers.push_back(out.subscribe());
    seen_by_clients.push_back(clients.back().snapshot);
    seen_by_watchers.push_back(watchers.back().snapshot);
    // Readers take as they go, so the watchers keep within their lag.
    for (std::size_t k = 0; k < clients.size(); ++k) seen_by_clients[k] += take(clients[k].receiver);
    for (std::size_t k = 0; k < watchers.size(); ++k) drain(watchers[k].receiver, seen_by_watchers[k]);
  }
  appender.join();
  out.close();
  for (std::size_t k = 0; k < clients.size(); ++k) {
    for (std::string t = take(clients[k].receiver); t != "closed"; t = take(clients[k].receiver)) {
      ASSERT_FALSE(t.starts_with("lagged")) << t;
      seen_by_clients[k] += t;
    }
    ASSERT_TRUE(all.ends_with(seen_by_clients[k])) << k;
    ASSERT_GE(seen_by_clients[k].size(), std::min(all.size(), kScrollback)) << "the screen, then the rest";
  }
  for (std::size_t k = 0; k < watchers.size(); ++k) {
    drain(watchers[k].receiver, seen_by_watchers[k]);
    ASSERT_TRUE(all.ends_with(seen_by_watchers[k])) << k;
  }
}

}  // namespace
}  // namespace kelvo::pty
