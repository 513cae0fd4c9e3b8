#include "core/pty/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"
#include "testing/support/pids.h"
#include "testing/support/task_fate.h"
#include "testing/support/temp_dir.h"

namespace kelvo::pty {
namespace {

using runtime::awaitable;
using runtime::block_on;

PtyCommand sh(std::string script) {
  PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.cwd = "/";
  return c;
}

// The terminal turns "\n" into "\r\n".
std::string without_cr(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch != '\r') out.push_back(ch);
  }
  return out;
}

struct Seen {
  std::string snapshot;
  std::string live;
  std::uint64_t lagged = 0;
  // The live output cut where the subscriber was told it fell behind: the
  // first run follows the snapshot, each later one follows a skip.
  std::vector<std::string> runs{1};
};

// Everything a subscriber gets until the broadcast closes.
awaitable<Seen> read_to_close(Subscription sub) {
  Seen seen{std::move(sub.snapshot), {}, 0};
  while (true) {
    auto r = co_await sub.receiver.recv();
    if (auto* chunk = std::get_if<Chunk>(&r)) {
      seen.live += **chunk;
      seen.runs.back() += **chunk;
    } else if (auto* lag = std::get_if<runtime::Lagged>(&r)) {
      seen.lagged += lag->missed;
      seen.runs.emplace_back();
    } else {
      co_return seen;
    }
  }
}

// A detached task's state lives in its parameters (a capturing coroutine
// lambda would outlive its captures).
awaitable<void> write_then_report(std::shared_ptr<Proc> p, std::string bytes,
                                  std::promise<Result<void>>* out) {
  out->set_value(co_await p->write_async(std::move(bytes)));
}

using kelvo::testing::EndMark;
using kelvo::testing::Fate;

awaitable<void> wait_for_exit(std::shared_ptr<Proc> p, Fate* fate) {
  EndMark mark{fate};
  co_await p->wait();
  fate->resumed = true;
}

awaitable<void> listen(Subscription sub, Seen* out) { *out = co_await read_to_close(std::move(sub)); }

awaitable<void> write_and_keep(std::shared_ptr<Proc> p, std::string bytes, std::optional<Result<void>>* out) {
  *out = co_await p->write_async(std::move(bytes));
}

class SupervisorTest : public ::testing::Test {
 protected:
  ~SupervisorTest() override {
    for (auto& p : started_) p->kill();
    // The processes' threads must not wake anything on `rt_` once it goes.
    sup_.shutdown();
  }

  std::shared_ptr<Proc> spawn(const PtyCommand& cmd,
                              std::optional<std::filesystem::path> log = std::nullopt) {
    auto r = sup_.spawn("test", cmd, log);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) throw std::runtime_error("spawn failed");
    started_.push_back(*r);
    return *r;
  }

  int wait(Proc& p) { return block_on(rt_, p.wait()); }
  // Everything the process printed (as far as the scrollback reaches), once
  // its output has closed.
  std::string drain(Proc& p) {
    Seen seen = block_on(rt_, read_to_close(p.subscribe()));
    return seen.snapshot + seen.live;
  }

  // Polls the scrollback (through the runtime's timer) until it holds `text`.
  void await_output(Proc& p, const std::string& text) {
    while (p.recent_output().find(text) == std::string::npos) {
      block_on(rt_, runtime::sleep_for(std::chrono::milliseconds(5)));
    }
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
  Supervisor sup_;
  std::vector<std::shared_ptr<Proc>> started_;
};

TEST_F(SupervisorTest, SubscribersGetSnapshotThenLiveWithoutGapOrDuplicate) {
  // Over 512 KiB of numbered lines, so the snapshot is also cut by the cap.
  auto p = spawn(sh("seq 1 100000"));
  std::string full;
  for (int i = 1; i <= 100000; ++i) full += std::to_string(i) + "\r\n";

  // Subscribe repeatedly while the output flows; every view must be an
  // exact suffix of the whole output.
  std::vector<std::future<Seen>> views;
  for (int i = 0; i < 20; ++i) {
    views.push_back(std::async(std::launch::async,
                               [&] { return block_on(rt_, read_to_close(p->subscribe())); }));
    std::this_thread::yield();
  }
  EXPECT_EQ(wait(*p), 0);
  for (auto& v : views) {
    Seen seen = v.get();
    ASSERT_LE(seen.snapshot.size(), 524288u);
    if (seen.lagged == 0) {
      std::string got = seen.snapshot + seen.live;
      ASSERT_GE(got.size(), 1u);
      ASSERT_EQ(got, full.substr(full.size() - std::min(got.size(), full.size())));
      // Nothing but what the cap dropped is missing.
      if (seen.snapshot.size() < 524288u) {
        ASSERT_EQ(got, full);
      }
      continue;
    }
    // A subscriber that fell too far behind (a slow machine: the reader
    // never waits for listeners) misses output only where it was told so:
    // what it got is runs of the output in order, each run exact, a hole
    // before every run after the first, and the last run reaching the end.
    std::string first = seen.snapshot + seen.runs[0];
    std::size_t end = 0;
    if (seen.snapshot.size() < 524288u) {
      ASSERT_EQ(full.compare(0, first.size(), first), 0) << "the first run starts the output";
      end = first.size();
    } else if (!first.empty()) {
      auto at = full.find(first);
      ASSERT_NE(at, std::string::npos) << "the snapshot and first run are one piece of the output";
      end = at + first.size();
    }
    for (std::size_t i = 1; i < seen.runs.size(); ++i) {
      if (seen.runs[i].empty()) continue;  // skipped again before anything came
      auto at = full.find(seen.runs[i], end + 1);
      ASSERT_NE(at, std::string::npos) << "run " << i << " is a later piece of the output";
      end = at + seen.runs[i].size();
    }
    ASSERT_EQ(end, full.size()) << "nothing after the last skip is missing";
  }
}

// The last whole number of the numbered lines in `text`, 0 when none.
long last_line_number(const std::string& text) {
  const std::size_t end = text.rfind("\r\n");
  if (end == std::string::npos || end == 0) return 0;
  const std::size_t newline = text.rfind('\n', end - 1);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return start == end ? 0 : std::stol(text.substr(start, end - start));
}

TEST_F(SupervisorTest, AReadingClientGetsEveryByteWhileTheOutputOutrunsIt) {
  // About 7.9 MB of numbered lines, and a client that lets the child get
  // well ahead (tens of thousands of reads) before each take.
  constexpr long kLines = 1000000;
  constexpr long kAhead = 60000;  // lines, about 470 KB
  auto p = spawn(sh("seq 1 " + std::to_string(kLines)));
  auto client = p->attach();
  std::string got = client.snapshot;
  for (;;) {
    ASSERT_TRUE(testing::eventually([&] {
      return p->exit_code().has_value() ||
             last_line_number(p->recent_output(32)) - last_line_number(got) >= kAhead;
    }));
    std::variant<Batch, runtime::Lagged, runtime::Closed, runtime::Empty> r;
    ASSERT_TRUE(testing::eventually([&] {
      r = client.receiver.try_recv();
      return !std::holds_alternative<runtime::Empty>(r);
    }));
    if (std::holds_alternative<runtime::Closed>(r)) break;
    ASSERT_TRUE(std::holds_alternative<Batch>(r)) << "never skipped while it reads";
    for (const Chunk& c : std::get<Batch>(r)) got += *c;
  }
  EXPECT_EQ(wait(*p), 0);
  std::string full;
  for (long i = 1; i <= kLines; ++i) full += std::to_string(i) + "\r\n";
  ASSERT_EQ(got.size(), full.size());
  EXPECT_TRUE(got == full) << "every byte, in order";
}

// Everything a terminal client gets until the output closes, as one text:
// the reads it missed are gone.
awaitable<std::string> take_to_close(ClientReceiver& rx) {
  std::string got;
  for (;;) {
    auto r = co_await rx.recv();
    if (std::holds_alternative<runtime::Closed>(r)) co_return got;
    if (auto* batch = std::get_if<Batch>(&r)) {
      for (const Chunk& c : *batch) got += *c;
    }
  }
}

// A client that stops reading holds back neither the terminal nor a client
// that reads: that one gets every byte. Reading again, the stopped one is
// told first how many reads it missed, then gets the output from its last
// skip on, without a gap.
TEST_F(SupervisorTest, AClientThatStopsReadingIsSkippedAndToldWhileAnotherGetsEveryByte) {
  constexpr long kLines = 1500000;  // about 12 MB: several times the lag
  auto p = spawn(sh("seq 1 " + std::to_string(kLines)));
  auto stopped = p->attach();
  auto reading = p->attach();
  const std::string got = reading.snapshot + block_on(rt_, take_to_close(reading.receiver));
  EXPECT_EQ(wait(*p), 0);
  std::string full;
  for (long i = 1; i <= kLines; ++i) full += std::to_string(i) + "\r\n";
  ASSERT_EQ(got.size(), full.size());
  EXPECT_TRUE(got == full) << "every byte, in order";

  auto first = stopped.receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first)) << "told first";
  EXPECT_GT(std::get<runtime::Lagged>(first).missed, 0u);
  const std::string late = block_on(rt_, take_to_close(stopped.receiver));
  EXPECT_LT(late.size(), full.size() - stopped.snapshot.size());
  EXPECT_TRUE(full.ends_with(late)) << "the output after the skip, to its end";
}

TEST_F(SupervisorTest, SnapshotThenExactlyTheOutputAfterIt) {
  auto p = spawn(sh("echo first; read x; echo second"));
  await_output(*p, "first\r\n");
  auto sub = p->subscribe();
  EXPECT_EQ(sub.snapshot, "first\r\n");
  ASSERT_TRUE(p->write("go\r"));
  Seen seen = block_on(rt_, read_to_close(std::move(sub)));
  EXPECT_EQ(seen.snapshot + seen.live, "first\r\ngo\r\nsecond\r\n");  // the echo of input too
}

TEST_F(SupervisorTest, ScrollbackKeepsTheLast512KiB) {
  // 300,000 two-byte characters, then one ASCII byte: the cap cuts a
  // character in half at the front.
  auto p = spawn(sh("/usr/bin/python3 -c "
                    "'import sys; sys.stdout.buffer.write(\"\\u00e9\".encode() * 300000)'; "
                    "printf x"));
  EXPECT_EQ(wait(*p), 0);
  drain(*p);
  auto sub = p->subscribe();
  ASSERT_EQ(sub.snapshot.size(), 524288u);
  EXPECT_EQ(sub.snapshot.substr(0, 3), "\xA9\xC3\xA9");
  EXPECT_EQ(sub.snapshot.back(), 'x');
  std::string text = p->recent_output();
  EXPECT_EQ(text.substr(0, 5), "\xEF\xBF\xBD\xC3\xA9");  // U+FFFD, then é
  EXPECT_EQ(text.size(), 524288u + 2);
  // A bounded tail is the same text's tail, whichever byte the bound cuts.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 524284u, 524285u, 524286u, 524287u, 524288u,
                        524289u, 524290u, 524291u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(p->recent_output(n), utf8_tail(text, n));
  }
}

TEST_F(SupervisorTest, BoundedRecentOutputCutsAtCharacters) {
  // Four-byte characters and a broken sequence: a bound may cut either.
  auto p = spawn(sh("printf 'a\\360\\237\\230\\200\\360\\237\\230\\200\\360\\220b\\360\\237\\230\\200c'"));
  EXPECT_EQ(wait(*p), 0);
  drain(*p);
  const std::string text = p->recent_output();
  ASSERT_EQ(text, "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xEF\xBF\xBD" "b\xF0\x9F\x98\x80" "c");
  for (std::size_t n = 0; n <= text.size() + 1; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(p->recent_output(n), utf8_tail(text, n));
  }
}

TEST_F(SupervisorTest, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -KILL $$", 1},  // ended by a signal
      {"kill -TERM $$", 1},
  };
  for (const auto& c : cases) {
    auto p = spawn(sh(c.script));
    EXPECT_EQ(wait(*p), c.code) << c.script;
    EXPECT_EQ(p->exit_code(), c.code);
    EXPECT_EQ(wait(*p), c.code) << "a second wait returns at once";
  }
}

TEST_F(SupervisorTest, ExitCallbacksAreToldTheCodeOnce) {
  auto p = spawn(sh("read x; exit 5"));
  std::atomic<int> calls{0};
  std::promise<std::thread::id> told;
  auto teller = told.get_future();
  p->on_exit([&](int code) {
    EXPECT_EQ(code, 5);
    ++calls;
    told.set_value(std::this_thread::get_id());
  });
  EXPECT_EQ(calls.load(), 0) << "not before the exit";
  ASSERT_TRUE(p->write("go\r"));
  EXPECT_NE(teller.get(), std::this_thread::get_id()) << "told by the reactor";
  EXPECT_EQ(wait(*p), 5);

  // After the exit: at once, on the caller's thread.
  std::optional<int> late;
  p->on_exit([&](int code) { late = code; });
  EXPECT_EQ(late, 5);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SupervisorTest, KillEndsTheProcessGroup) {
  // The grandchild (sleep) is in the group too; without the group signal
  // it would keep the terminal open and the output would never close.
  auto p = spawn(sh("sleep 1000 & echo ready; wait"));
  await_output(*p, "ready");
  p->kill();
  EXPECT_EQ(wait(*p), 1);
  drain(*p);  // returns: nobody holds the terminal any more
}

TEST_F(SupervisorTest, AChildIgnoringTermIsKilledLater) {
  auto p = spawn(sh("trap '' TERM HUP; echo ready; while :; do sleep 1; done"));
  await_output(*p, "ready");
  p->kill();
  EXPECT_FALSE(p->exit_code()) << "SIGTERM and SIGHUP are ignored";
  EXPECT_EQ(wait(*p), 1) << "SIGKILL follows";
}

TEST_F(SupervisorTest, GroupMembersIgnoringTermAreKilledWhenTheLeaderIsGone) {
  // The member ignores TERM and the hangup its leader's exit sends, and
  // keeps the terminal.
  const std::string member =
      "sh -c 'trap \"\" TERM HUP; echo member=$$; exec sleep 1000' & ";
  struct Case {
    const char* name;
    std::string script;
    bool leader_exits_first;  // before the kill, on a line of input
  };
  const Case cases[] = {
      {"the leader ends on TERM", member + "wait", false},
      {"the leader ended before the kill", member + "read line; exit 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = spawn(sh(c.script));
    await_output(*p, "\n");
    const std::string out = p->recent_output();
    const pid_t pid = std::stoi(out.substr(out.find("member=") + 7));
    if (c.leader_exits_first) {
      ASSERT_TRUE(p->write("\r"));
      EXPECT_EQ(wait(*p), 0);
    }
    ASSERT_TRUE(testing::pid_running(pid));
    p->kill();
    EXPECT_TRUE(testing::eventually([&] { return !testing::pid_running(pid); }));
  }
}

TEST_F(SupervisorTest, InputAndResizeAfterKill) {
  auto running = spawn(sh("sleep 1000"));
  auto exited = spawn(sh("exit 0"));
  EXPECT_EQ(wait(*exited), 0);
  for (auto& p : {running, exited}) {
    p->kill();
    auto w = p->write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "process input is closed");
    auto wa = block_on(rt_, p->write_async("x"));
    ASSERT_FALSE(wa);
    EXPECT_EQ(wa.error().message(), "process input is closed");
    EXPECT_TRUE(p->resize(10, 10));
  }
  EXPECT_EQ(exited->exit_code(), 0) << "killing an exited process changes nothing";
}

TEST_F(SupervisorTest, WriteAndResizeReachTheChild) {
  auto p = spawn(sh("read a; stty size; read b; echo \"got $a $b\""));
  ASSERT_TRUE(p->resize(100, 40));
  ASSERT_TRUE(p->write("one\r"));
  await_output(*p, "40 100");
  ASSERT_TRUE(block_on(rt_, p->write_async("two\r")));
  EXPECT_EQ(wait(*p), 0);
  EXPECT_NE(drain(*p).find("got one two"), std::string::npos);
}

TEST_F(SupervisorTest, AsyncWritesKeepTheirOrderAndNeverHoldTheRuntime) {
  runtime::Runtime one{runtime::Runtime::Options{.io_threads = 1}};
  // The child reads nothing: 1 MiB fills the terminal's input queue and the
  // write stays pending.
  auto stuck = spawn(sh("stty raw -echo; echo ready; sleep 1000"));
  await_output(*stuck, "ready");
  std::promise<Result<void>> stuck_result;
  runtime::spawn(one, write_then_report(stuck, std::string(1 << 20, 'x'), &stuck_result));
  // The only runtime thread still serves other tasks, and their writes.
  auto cat = spawn(sh("stty -echo; echo ready; head -n 3"));
  await_output(*cat, "ready");
  block_on(one, [&]() -> awaitable<void> {
    for (auto line : {"a\r", "b\r", "c\r"}) EXPECT_TRUE(co_await cat->write_async(line));
  }());
  EXPECT_EQ(wait(*cat), 0);
  EXPECT_EQ(without_cr(drain(*cat)), "ready\na\nb\nc\n");

  stuck->kill();  // the child's end makes the pending write fail
  auto r = stuck_result.get_future().get();
  EXPECT_FALSE(r);
}

TEST_F(SupervisorTest, QueuedInputIsBoundedAndNeverWaitsForTheChild) {
  // The child reads nothing: what is handed over stays with the writer.
  auto deaf = spawn(sh("stty raw -echo; echo ready; sleep 1000"));
  await_output(*deaf, "ready");
  const std::string half(Proc::kMaxInputBacklog / 2, 'x');
  EXPECT_TRUE(deaf->write_queued(half));
  EXPECT_TRUE(deaf->write_queued(half));
  // Full: refused at once, queued or awaited.
  auto refused = deaf->write_queued("y");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(), Proc::kInputBacklogged);
  auto awaited = block_on(rt_, deaf->write_async("y"));
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().message(), Proc::kInputBacklogged);
  deaf->kill();
  auto closed = deaf->write_queued("z");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "process input is closed");
}

TEST_F(SupervisorTest, ChildrenInheritNoDescriptorOfOtherProcesses) {
  auto other = spawn(sh("sleep 1000"));
  auto p = spawn(sh("ls -1 /proc/$$/fd"));
  EXPECT_EQ(wait(*p), 0);
  EXPECT_EQ(without_cr(drain(*p)), "0\n1\n2\n");
}

TEST_F(SupervisorTest, OutputGoesToTheLogAndLateOutputIsKept) {
  testing::TempDir dir;
  auto log = dir.path() / "state" / "nested" / "agent.log";
  // The shell exits at once; its background child (surviving the hangup the
  // session leader's exit sends) writes afterwards.
  auto p = spawn(sh("echo early; trap '' HUP; (sleep 0.2; echo late) & exit 3"), log);
  EXPECT_EQ(wait(*p), 3);
  // The output closes only once the late writer is done too.
  EXPECT_EQ(without_cr(drain(*p)), "early\nlate\n");
  std::ifstream in(log);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(without_cr(content.str()), "early\nlate\n");
  // What a terminal shows is the user's alone: the log and the folders
  // made for it.
  EXPECT_EQ(testing::file_mode(log), 0600u);
  EXPECT_EQ(testing::file_mode(dir.path() / "state" / "nested"), 0700u);
  EXPECT_EQ(testing::file_mode(dir.path() / "state"), 0700u);

  // A file where the log's folder should be: the process runs unlogged.
  std::ofstream(dir.path() / "blocker") << "";
  auto q = spawn(sh("echo fine"), dir.path() / "blocker" / "x.log");
  EXPECT_EQ(wait(*q), 0);
  EXPECT_EQ(without_cr(drain(*q)), "fine\n");
}

TEST_F(SupervisorTest, ExitedProcessesStayFindableWhileHeld) {
  auto p = spawn(sh("echo bye"));
  std::string id = p->id();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(sup_.get(id), p);
  EXPECT_EQ(wait(*p), 0);
  drain(*p);
  // A late subscriber gets the final screen and a closed receiver.
  auto found = sup_.get(id);
  ASSERT_EQ(found, p);
  auto late = block_on(rt_, read_to_close(found->subscribe()));
  EXPECT_EQ(without_cr(late.snapshot), "bye\n");
  EXPECT_EQ(late.live, "");
  found.reset();
  // Once nobody holds it any more, it is gone (its reader and waiter
  // threads let go of it just after the exit).
  started_.clear();
  p.reset();
  EXPECT_TRUE(testing::eventually([&] { return sup_.get(id) == nullptr; }));
  EXPECT_EQ(sup_.get("01ARZ3NDEKTSV4RRFFQ69G5FAV"), nullptr);
}

TEST_F(SupervisorTest, RunningProcessesAreHeldByTheSupervisor) {
  std::string id;
  {
    auto p = spawn(sh("read x; echo got $x"));
    id = p->id();
    started_.clear();
  }
  auto p = sup_.get(id);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->write("it\r"));
  EXPECT_EQ(wait(*p), 0);
}

TEST_F(SupervisorTest, ShutdownEndsEveryWaitAndLeavesNothingToWake) {
  // The tasks run on an io_context of their own that only this thread runs,
  // so any wake-up after the shutdown would be a handler left to run.
  boost::asio::io_context io;
  auto run_ready = [&io] {
    io.restart();
    return io.poll();
  };
  auto p = spawn(sh("echo ready; read x; echo \"after $x\""));
  auto deaf = spawn(sh("stty raw -echo; echo ready; sleep 1000"));
  await_output(*p, "ready");
  await_output(*deaf, "ready");

  Seen heard;
  Fate exit_wait;
  std::optional<Result<void>> written;
  // However the test ends, its tasks are done with before what they use.
  struct EndTasks {
    Supervisor& sup;
    std::function<std::size_t()> run;
    ~EndTasks() {
      sup.shutdown();
      run();
    }
  } end_tasks{sup_, run_ready};
  boost::asio::co_spawn(io, listen(p->subscribe(), &heard), boost::asio::detached);
  boost::asio::co_spawn(io, wait_for_exit(p, &exit_wait), boost::asio::detached);
  // 1 MiB that the child never reads: the write stays pending.
  boost::asio::co_spawn(io, write_and_keep(deaf, std::string(1 << 20, 'x'), &written), boost::asio::detached);
  // Exit callbacks wait with what they captured, until called or dropped.
  std::atomic<bool> called{false};
  p->on_exit([&called](int) { called = true; });
  std::weak_ptr<int> watched;
  {
    auto probe = std::make_shared<int>(0);
    watched = probe;
    deaf->on_exit([probe](int) {});
  }
  run_ready();
  ASSERT_FALSE(written) << "the write is pending";
  ASSERT_FALSE(watched.expired());

  sup_.shutdown();
  EXPECT_TRUE(watched.expired()) << "exit callbacks are dropped at the shutdown";
  run_ready();
  EXPECT_EQ(without_cr(heard.snapshot + heard.live), "ready\n") << "the listener got Closed";
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().message(), "process input is closed");
  EXPECT_TRUE(exit_wait.ended);
  EXPECT_FALSE(exit_wait.resumed) << "dropped, never told an exit code";

  // The processes go on without the supervisor's listeners: output after
  // the shutdown, and the exits. Nothing of it may reach a task.
  ASSERT_TRUE(p->write("go\r"));
  await_output(*p, "after go");
  deaf->kill();
  for (auto* proc : {p.get(), deaf.get()}) {
    while (!proc->exit_code()) block_on(rt_, runtime::sleep_for(std::chrono::milliseconds(5)));
  }
  EXPECT_EQ(run_ready(), 0u);
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_FALSE(called) << "a dropped callback is never called";

  // Later waits end at once; new processes are refused.
  auto late = p->subscribe();
  EXPECT_NE(without_cr(late.snapshot).find("after go"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(late.receiver.try_recv()));
  EXPECT_EQ(wait(*p), 0);
  std::optional<int> late_code;
  p->on_exit([&](int code) { late_code = code; });
  EXPECT_EQ(late_code, 0) << "after the exit, at once";
  auto refused = sup_.spawn("test", sh("true"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shutting down");
}

TEST_F(SupervisorTest, StartFailuresRegisterNothing) {
  PtyCommand c;
  c.program = "/nonexistent/agent";
  c.cwd = "/";
  auto r = sup_.spawn("agent", c, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting /nonexistent/agent: No such file or directory");
}

}  // namespace
}  // namespace kelvo::pty
