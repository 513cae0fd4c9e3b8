#include "core/pty/output.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <span>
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

TEST(OutputTest, AWatcherHoldsAtMostItsByteBoundOfLargeReads) {
  // Full-size reads of a flood, far fewer than the read bound: a watcher
  // that looks now and then must not keep them all.
  constexpr std::size_t kRead = 65536;
  constexpr std::size_t kReads = 100;
  static_assert(kReads < Output::kWatcherLag && kReads * kRead > 2 * Output::kWatcherLagBytes);
  Output out;
  auto watcher = out.subscribe();
  std::string all;
  for (std::size_t i = 0; i < kReads; ++i) {
    std::string read(kRead, static_cast<char>('a' + i % 26));
    read.replace(0, read_no(i).size(), read_no(i));
    out.append(read);
    all += read;
  }
  auto first = watcher.receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first)) << "the reads past the byte bound were let go";
  const std::size_t missed = std::get<runtime::Lagged>(first).missed;
  std::string watched;
  for (auto r = watcher.receiver.try_recv(); r.index() == 0; r = watcher.receiver.try_recv()) {
    watched += *std::get<Chunk>(r);
  }
  EXPECT_EQ(missed * kRead + watched.size(), all.size()) << "what it missed and what it took make the whole";
  EXPECT_TRUE(all.ends_with(watched)) << "it goes on with the oldest read held, in order";
  EXPECT_LE(watched.size(), Output::kWatcherLagBytes + kRead);
  EXPECT_GE(watched.size(), Output::kWatcherLagBytes - kRead) << "it keeps what the bound allows";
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

TEST(OutputTest, ReadingPausesWhileEveryClientIsFullAndATakeResumesIt) {
  Output out(Scrollback::kDefaultCapacity, 100);
  Resumes resumes;
  resumes.watch(out);
  auto watcher = out.subscribe();  // never reads: holds nothing back
  EXPECT_TRUE(out.append(std::string(500, 'w'))) << "no client: reading never pauses";

  auto a = out.attach();
  auto b = out.attach();
  EXPECT_TRUE(out.append(std::string(60, 'x')));
  EXPECT_EQ(take(b.receiver), std::string(60, 'x'));
  EXPECT_TRUE(out.append(std::string(40, 'y'))) << "a is full, b has room";
  EXPECT_FALSE(out.append(std::string(60, 'z'))) << "both full";
  EXPECT_EQ(resumes.count, 0);
  EXPECT_EQ(take(a.receiver), std::string(60, 'x') + std::string(40, 'y') + std::string(60, 'z'));
  EXPECT_EQ(resumes.count, 1) << "a has room again";
  EXPECT_EQ(take(b.receiver), std::string(40, 'y') + std::string(60, 'z'));

  // A full client that leaves holds nothing back either.
  EXPECT_FALSE(out.append(std::string(100, 'v')));
  { auto gone = std::move(a); }
  EXPECT_EQ(resumes.count, 1) << "b is still full";
  { auto gone = std::move(b); }
  EXPECT_EQ(resumes.count, 2);
  EXPECT_TRUE(out.append("after"));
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

// Each read's number in order, as a client is told them: a batch holds the
// next reads, and a skip names how many it passed over.
struct Follower {
  std::size_t next = 0;   // the number of the next read it is owed
  std::size_t reads = 0;  // reads it got
  std::size_t lags = 0;   // skips it was told of
  std::size_t largest = 0;  // bytes of the largest batch it took

  // Takes what waits; false at a read out of order (a gap or a repeat
  // nobody was told of).
  bool take(ClientReceiver& rx) {
    for (auto r = rx.try_recv(); !std::holds_alternative<runtime::Empty>(r); r = rx.try_recv()) {
      if (auto* lag = std::get_if<runtime::Lagged>(&r)) {
        next += lag->missed;
        ++lags;
        continue;
      }
      if (std::holds_alternative<runtime::Closed>(r)) return true;
      std::size_t bytes = 0;
      for (const Chunk& c : std::get<Batch>(r)) bytes += c->size();
      largest = std::max(largest, bytes);
      for (const Chunk& c : std::get<Batch>(r)) {
        if (*c != read_no(next)) {
          ADD_FAILURE() << "read " << *c << " where " << read_no(next) << " was owed";
          return false;
        }
        ++next;
        ++reads;
      }
    }
    return true;
  }
};

// Once the output closed: each client got every read or was told what it
// missed; one of the `cases` that `loses` was skipped, the others got
// every read.
template <typename Case>
void expect_followed(std::span<const Case> cases, std::vector<Attachment>& clients, std::vector<Follower>& followers,
                     std::size_t reads) {
  for (std::size_t k = 0; k < clients.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_TRUE(followers[k].take(clients[k].receiver));
    EXPECT_EQ(followers[k].next, reads) << "every read got or told of";
    if (cases[k].loses) {
      EXPECT_GT(followers[k].lags, 0u);
    } else {
      EXPECT_EQ(followers[k].lags, 0u);
      EXPECT_EQ(followers[k].reads, reads);
    }
  }
}

// Clients reading at different paces beside ones that never read, in
// simulated time: the reader appends while it may and ticks while paused,
// and each client takes at every so many ticks. Every client that reads
// gets every read, however slowly: the others wait for it once it holds
// `kLagWindows` windows. Those that never read are skipped once they took
// nothing for the stall time, told how many reads they missed, and what
// they get after it follows without a gap.
TEST(OutputTest, AClientThatReadsSlowlyLosesNothingAndOneThatStoppedIsSkipped) {
  constexpr std::size_t kWindow = 100;
  constexpr std::size_t kReads = 5000;  // ~25 KB: many times the lag
  constexpr int kTicksPerStall = 8;
  struct Case {
    const char* name;
    int every;  // takes at every this many ticks; 0: never
    bool loses;
  };
  const Case cases[] = {
      {"takes at every tick", 1, false},
      {"takes at every other tick", 2, false},
      {"takes far less often", kTicksPerStall - 2, false},
      {"never reads", 0, true},
      {"never reads either", 0, true},
  };
  Output out(Scrollback::kDefaultCapacity, kWindow);
  Resumes resumes;
  resumes.watch(out);
  std::vector<Attachment> clients;
  std::vector<Follower> followers(std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) clients.push_back(out.attach());
  Clock::time_point now{};
  int ticks = 0;
  std::size_t pauses = 0;
  std::size_t held_by_the_slowest = 0;  // pauses the slowest reader ended
  for (std::size_t i = 0; i < kReads; ++i) {
    if (out.append(read_no(i))) continue;
    ++pauses;
    const int before = resumes.count;
    for (int guard = 0; resumes.count == before; ++guard) {
      ASSERT_LT(guard, 10 * kTicksPerStall) << "reading never went on";
      ++ticks;
      now += Output::kStall / kTicksPerStall;
      for (std::size_t k = 0; k < clients.size(); ++k) {
        if (cases[k].every == 0 || ticks % cases[k].every != 0) continue;
        const int had = resumes.count;
        ASSERT_TRUE(followers[k].take(clients[k].receiver)) << cases[k].name;
        if (k == 2 && resumes.count > had) ++held_by_the_slowest;
      }
      out.tick(now);
    }
  }
  EXPECT_GT(pauses, kReads / 30) << "the output was paced";
  EXPECT_GT(held_by_the_slowest, 0u) << "the slowest reader never held the others";
  out.close();
  for (std::size_t k = 0; k < clients.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_TRUE(followers[k].take(clients[k].receiver));
    EXPECT_EQ(followers[k].next, kReads) << "every read got or told of";
    if (cases[k].loses) {
      EXPECT_GT(followers[k].lags, 0u);
      EXPECT_LT(followers[k].reads, kReads);
    } else {
      EXPECT_EQ(followers[k].lags, 0u);
      EXPECT_EQ(followers[k].reads, kReads);
      // The others waited for it: it never held more than the lag and a read.
      EXPECT_LE(followers[k].largest, Output::kLagWindows * kWindow + read_no(kReads).size());
    }
  }
}

// A terminal client takes a batch of several windows and sends it to its
// socket frame by frame: a slow reader keeps it from asking for the next
// batch for longer than the stall time, while every frame it sends says
// it still reads. Such a client gets every read; one that takes as rarely
// and sends nothing between has stopped, and is skipped.
TEST(OutputTest, AClientStillSendingItsLastBatchIsNotTakenForStopped) {
  constexpr std::size_t kWindow = 100;
  constexpr std::size_t kReads = 3000;
  constexpr int kTicksPerStall = 8;
  constexpr int kTakeEvery = 3 * kTicksPerStall;
  struct Case {
    const char* name;
    bool sends;  // tells it still reads at every tick between its takes
    bool loses;
  };
  const Case cases[] = {
      {"sends its batch between takes", true, false},
      {"takes as rarely and sends nothing", false, true},
  };
  Output out(Scrollback::kDefaultCapacity, kWindow);
  Resumes resumes;
  resumes.watch(out);
  auto fast = out.attach();
  Follower fast_follower;
  std::vector<Attachment> clients;
  std::vector<Follower> followers(std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) clients.push_back(out.attach());
  Clock::time_point now{};
  int ticks = 0;
  for (std::size_t i = 0; i < kReads; ++i) {
    if (out.append(read_no(i))) continue;
    const int before = resumes.count;
    for (int guard = 0; resumes.count == before; ++guard) {
      ASSERT_LT(guard, 4 * kTakeEvery) << "reading never went on";
      ++ticks;
      now += Output::kStall / kTicksPerStall;
      ASSERT_TRUE(fast_follower.take(fast.receiver));
      for (std::size_t k = 0; k < clients.size(); ++k) {
        if (ticks % kTakeEvery == 0) {
          ASSERT_TRUE(followers[k].take(clients[k].receiver)) << cases[k].name;
        } else if (cases[k].sends) {
          clients[k].receiver.still_reading();
        }
      }
      out.tick(now);
    }
  }
  out.close();
  ASSERT_TRUE(fast_follower.take(fast.receiver));
  EXPECT_EQ(fast_follower.reads, kReads);
  expect_followed<Case>(cases, clients, followers, kReads);
}

// A client on a connection the kernel counts for (a `DeliveryProbe`) is
// judged by what its connection took, not by the batches or frames the core
// got to hand it: a client that takes a few bytes now and then is never
// skipped, however rarely it asks, and neither is one whose connection
// holds nothing (the core is what is late). One whose connection holds
// bytes and takes none has stopped, and the others go on without it. A
// connection that can no longer tell leaves the client to the rule of
// clients without one.
TEST(OutputTest, AClientIsJudgedByWhatItsConnectionTakes) {
  constexpr std::size_t kWindow = 100;
  constexpr std::size_t kReads = 3000;
  constexpr int kTicksPerStall = 8;
  constexpr int kAskEvery = 3 * kTicksPerStall;  // far rarer than the stall time
  struct Case {
    const char* name;
    bool asks;          // takes its batch at every kAskEvery ticks
    int taken_every;    // its connection takes a byte at every this many ticks; 0: never
    std::uint64_t waiting;  // bytes its connection holds
    bool tells;         // the probe answers
    bool loses;
  };
  const Case cases[] = {
      {"its connection takes now and then", true, 2, 4096, true, false},
      {"its connection takes rarely but within the stall", true, kTicksPerStall - 1, 4096, true, false},
      {"its connection holds nothing: the core is late", true, 0, 0, true, false},
      {"its connection holds bytes and takes none", false, 0, 4096, true, true},
      {"its connection cannot tell", true, 0, 4096, false, true},
  };
  struct Connection {
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> waiting{0};
    std::atomic<bool> tells{true};
  };
  Output out(Scrollback::kDefaultCapacity, kWindow);
  Resumes resumes;
  resumes.watch(out);
  auto fast = out.attach();
  Follower fast_follower;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<Attachment> clients;
  std::vector<Follower> followers(std::size(cases));
  for (const Case& c : cases) {
    auto& conn = *connections.emplace_back(std::make_unique<Connection>());
    conn.waiting = c.waiting;
    conn.tells = c.tells;
    clients.push_back(out.attach([&conn]() -> std::optional<Delivery> {
      if (!conn.tells) return std::nullopt;
      return Delivery{conn.taken.load(), conn.waiting.load()};
    }));
  }
  Clock::time_point now{};
  int ticks = 0;
  for (std::size_t i = 0; i < kReads; ++i) {
    if (out.append(read_no(i))) continue;
    const int before = resumes.count;
    for (int guard = 0; resumes.count == before; ++guard) {
      ASSERT_LT(guard, 4 * kAskEvery) << "reading never went on";
      ++ticks;
      now += Output::kStall / kTicksPerStall;
      ASSERT_TRUE(fast_follower.take(fast.receiver));
      for (std::size_t k = 0; k < clients.size(); ++k) {
        if (cases[k].asks && ticks % kAskEvery == 0) {
          ASSERT_TRUE(followers[k].take(clients[k].receiver)) << cases[k].name;
        }
        if (cases[k].taken_every > 0 && ticks % cases[k].taken_every == 0) ++connections[k]->taken;
      }
      out.tick(now);
    }
  }
  out.close();
  ASSERT_TRUE(fast_follower.take(fast.receiver));
  EXPECT_EQ(fast_follower.reads, kReads) << "the others went on";
  expect_followed<Case>(cases, clients, followers, kReads);
}

// A core that runs late looks late: a connection seen taking nothing at
// two looks far apart has not been watched long enough. It is skipped only
// once `kStallLooks` looks in a row, over the stall time, saw it take
// nothing.
TEST(OutputTest, AStoppedConnectionIsJudgedOverLooksNotOneLateLook) {
  Output out(Scrollback::kDefaultCapacity, 100);
  Resumes resumes;  // the lone client's skip lets reading go on
  resumes.watch(out);
  auto client = out.attach([]() -> std::optional<Delivery> { return Delivery{7, 4096}; });
  EXPECT_FALSE(out.append(std::string(500, 'x')));
  Clock::time_point now{};
  out.tick(now);  // the first look
  now += 10 * Output::kStall;
  for (int look = 1; look < Output::kStallLooks; ++look, now += 1ms) {
    out.tick(now);
    EXPECT_EQ(resumes.count, 0) << "skipped at look " << look << " of " << Output::kStallLooks;
  }
  out.tick(now);
  EXPECT_EQ(resumes.count, 1);
  EXPECT_TRUE(take(client.receiver).starts_with("lagged:"));
}

// A client skipped after it stopped starts over on a new receiver
// (`reattach`): until its first take it holds nobody, however much output
// passes, and it is skipped again rather than hold that output; once it
// takes, it gets every read again.
TEST(OutputTest, AReattachedClientHoldsNobodyUntilItTakes) {
  constexpr std::size_t kWindow = 100;
  Output out(Scrollback::kDefaultCapacity, kWindow);
  auto reader = out.attach();
  auto again = out.reattach();
  Follower follower;
  for (std::size_t i = 0; i < 1000; ++i) {
    if (!out.append(read_no(i))) ASSERT_TRUE(follower.take(reader.receiver));
  }
  EXPECT_TRUE(take(again.receiver).starts_with("lagged:")) << "skipped again while it took nothing";
  (void)take(again.receiver);
  ASSERT_TRUE(follower.take(reader.receiver));
  for (std::size_t i = 0; i < 50; ++i) EXPECT_TRUE(out.append("x")) << "the reader has room";
  EXPECT_EQ(take(again.receiver), std::string(50, 'x'));
  EXPECT_EQ(take(reader.receiver), std::string(50, 'x'));
  for (int i = 0; i < 5; ++i) (void)out.append(std::string(kWindow, 'y'));
  EXPECT_FALSE(out.append("z")) << "it took: it paces again";
}

// A terminal client starts from a line: the scrollback it is given leaves
// out what is left of a line whose start the scrollback dropped, on
// attach and when it starts over after a skip alike. Watchers get the
// scrollback as it is, and the receiver goes on right after it.
TEST(OutputTest, AClientsScrollbackStartsAtALine) {
  Output out(16);
  (void)out.append("first line\r\n");
  (void)out.append("\x1b[1msecond\r\nthird");
  EXPECT_EQ(out.snapshot(), "[1msecond\r\nthird") << "16 bytes kept, cut inside an escape sequence";
  auto client = out.attach();
  auto again = out.reattach();
  EXPECT_EQ(client.snapshot, "third");
  EXPECT_EQ(again.snapshot, "third");
  EXPECT_EQ(out.subscribe().snapshot, "[1msecond\r\nthird");
  (void)out.append(" line\r\n");
  EXPECT_EQ(take(client.receiver), " line\r\n");
}

// While reading is paused (every client full), the reader ticks: a client
// that took nothing for the stall time has stopped, is skipped, and paces
// nothing until it takes again, even when no other client reads.
TEST(OutputTest, TicksSkipClientsThatStoppedAndReadingGoesOnWithoutThem) {
  struct Case {
    const char* name;
    Clock::duration a_stopped, b_stopped;  // since each one's last take
    bool a_skipped, b_skipped, resumed;
  };
  const Case cases[] = {
      {"both stopped", Output::kStall, Output::kStall, true, true, true},
      {"one stopped, one took lately", Output::kStall, Output::kStall - 300ms, true, false, false},
      {"neither stopped long enough", Output::kStall - 300ms, Output::kStall - 300ms, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out(Scrollback::kDefaultCapacity, 100);
    Resumes resumes;
    resumes.watch(out);
    auto a = out.attach();
    auto b = out.attach();
    const Clock::time_point t0{};
    EXPECT_FALSE(out.append(std::string(100, 'x')));
    out.tick(t0 - Output::kStall);  // the first tick notes when each was last seen taking
    const Clock::duration longest = std::max(c.a_stopped, c.b_stopped);
    if (c.b_stopped < longest) {
      // b takes, and is full again before the next tick.
      EXPECT_EQ(take(b.receiver), std::string(100, 'x'));
      EXPECT_FALSE(out.append(std::string(100, 'y')));
      out.tick(t0 - Output::kStall + longest - c.b_stopped);
    }
    const int before = resumes.count;
    out.tick(t0 - Output::kStall + longest);
    EXPECT_EQ(resumes.count - before, c.resumed ? 1 : 0);
    if (c.resumed) {
      EXPECT_TRUE(out.append(std::string(300, 'z'))) << "clients that stopped pace nothing";
    }
    const std::string a_got = take(a.receiver), b_got = take(b.receiver);
    EXPECT_EQ(a_got.starts_with("lagged:"), c.a_skipped) << a_got;
    EXPECT_EQ(b_got.starts_with("lagged:"), c.b_skipped) << b_got;
    if (!c.resumed) continue;
    EXPECT_EQ(take(a.receiver), std::string(300, 'z')) << "the output after the skip";
    EXPECT_EQ(take(b.receiver), std::string(300, 'z'));
    EXPECT_FALSE(out.append(std::string(100, 'n'))) << "they took again: they pace again";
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
