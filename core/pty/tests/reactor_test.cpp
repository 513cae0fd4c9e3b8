// The supervisor's one thread for every terminal: many terminals served by
// it, input that waits for a child that does not read, exits while the
// terminal is still held, the pause of reading, and the shutdown.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/os_error.h"
#include "core/pty/reactor.h"
#include "core/pty/supervisor.h"
#include "core/pty/tests/supervisor_access.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace kelvo::pty {

namespace {

using runtime::awaitable;
using runtime::block_on;
using testing::eventually;

PtyCommand shell(std::string script) {
  PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.cwd = "/";
  return c;
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

long reactor_threads() {
  auto names = thread_names();
  return std::count(names.begin(), names.end(), "pty-reactor");
}

// CPU time the reactor thread has used, in clock ticks.
long reactor_cpu_ticks() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "pty-reactor") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  return -1;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Everything a subscriber gets until the broadcast closes.
awaitable<std::string> read_all(Subscription sub) {
  std::string seen = std::move(sub.snapshot);
  while (true) {
    auto r = co_await sub.receiver.recv();
    if (auto* chunk = std::get_if<Chunk>(&r)) {
      seen += **chunk;
    } else if (std::holds_alternative<runtime::Closed>(r)) {
      co_return seen;
    }
  }
}

awaitable<void> write_into(std::shared_ptr<Proc> p, std::string bytes,
                           std::promise<Result<void>>* out) {
  out->set_value(co_await p->write_async(std::move(bytes)));
}

class ReactorTest : public ::testing::Test {
 protected:
  ~ReactorTest() override {
    for (auto& p : started_) p->kill();
    sup_.shutdown();
  }

  std::shared_ptr<Proc> spawn(const PtyCommand& cmd,
                              std::optional<std::filesystem::path> log = std::nullopt) {
    auto r = sup_.spawn("test", cmd, log);
    if (!r) throw std::runtime_error(r.error().message());
    started_.push_back(*r);
    return *r;
  }

  void await_output(Proc& p, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return p.recent_output().find(text) != std::string::npos; }))
        << text;
  }

  // A named pipe the child blocks on until the test writes a line to it.
  std::filesystem::path gate(const std::string& name) {
    auto path = dir_.path() / name;
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    return path;
  }
  static void open_gate(const std::filesystem::path& path) { std::ofstream(path) << "go\n"; }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
  testing::TempDir dir_;
  Supervisor sup_;
  std::vector<std::shared_ptr<Proc>> started_;
};

TEST_F(ReactorTest, OneThreadServesEveryTerminal) {
  const auto script = shell("stty -echo; echo ready; read x; head -c 100000 /dev/zero; echo \"got $x\"");
  std::vector<std::shared_ptr<Proc>> procs{spawn(script)};
  const auto threads = thread_names().size();
  for (int i = 1; i < 50; ++i) procs.push_back(spawn(script));
  EXPECT_LE(thread_names().size(), threads) << "no thread per terminal";
  EXPECT_EQ(reactor_threads(), 1);

  // All of them at once: each gets its own input and gives all its output.
  for (auto& p : procs) await_output(*p, "ready");
  for (std::size_t i = 0; i < procs.size(); ++i) {
    ASSERT_TRUE(procs[i]->write_queued(std::to_string(i) + "\r"));
  }
  for (std::size_t i = 0; i < procs.size(); ++i) {
    EXPECT_EQ(block_on(rt_, procs[i]->wait()), 0);
    const std::string out = block_on(rt_, read_all(procs[i]->subscribe()));
    EXPECT_EQ(out, "ready\r\n" + std::string(100000, '\0') + "got " + std::to_string(i) + "\r\n");
  }
}

TEST_F(ReactorTest, InputWaitsForAChildThatDoesNotReadAndKeepsItsOrder) {
  const auto go = gate("go");
  const auto out = dir_.path() / "out";
  // 256 KiB a write: far more than the terminal's input queue holds.
  const std::size_t block = 256 << 10;
  const std::string a(block, 'a'), b(block, 'b'), c(block, 'c'), d(block, 'd'), e(block, 'e');
  auto p = spawn(shell("stty raw -echo; echo ready; read x < " + go.string() + "; exec head -c " +
                    std::to_string(5 * block) + " > " + out.string()));
  await_output(*p, "ready");

  // Every kind of write, submitted in this order: queued, awaited (on an
  // io_context of this thread's, so that it has been submitted once `poll`
  // returns), queued, queued, and last a blocking one.
  ASSERT_TRUE(p->write_queued(a));
  boost::asio::io_context io;
  std::promise<Result<void>> awaited;
  auto awaited_result = awaited.get_future();
  boost::asio::co_spawn(io, write_into(p, b, &awaited), boost::asio::detached);
  io.poll();
  ASSERT_TRUE(p->write_queued(c));
  ASSERT_TRUE(p->write_queued(d));
  std::promise<Result<void>> blocking;
  std::thread writer([&] { blocking.set_value(p->write(e)); });
  EXPECT_EQ(awaited_result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "waits while the child does not read";

  open_gate(go);
  EXPECT_TRUE(blocking.get_future().get());
  writer.join();
  ASSERT_TRUE(eventually([&] {
    io.restart();
    io.poll();
    return awaited_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(awaited_result.get());
  EXPECT_EQ(block_on(rt_, p->wait()), 0);
  EXPECT_TRUE(file_text(out) == a + b + c + d + e) << "every byte, in the order of the calls";
}

TEST_F(ReactorTest, PendingWritesFailWhenInputCloses) {
  struct Case {
    const char* name;
    bool kill;  // else the child goes, and nobody holds its terminal any more
    std::string error;
  };
  const Case cases[] = {
      {"killed", true, "process input is closed"},
      {"hung up", false, os_error(EIO).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto go = gate(std::string("go-") + (c.kill ? "kill" : "hangup"));
    auto p = spawn(shell("stty raw -echo; echo ready; read x < " + go.string() + "; exit 0"));
    await_output(*p, "ready");
    // 1 MiB the child does not take, and writes queued behind it.
    ASSERT_TRUE(p->write_queued(std::string(1 << 20, 'x')));
    std::promise<Result<void>> awaited;
    auto awaited_result = awaited.get_future();
    runtime::spawn(rt_, write_into(p, "y", &awaited));
    std::promise<Result<void>> blocking;
    std::thread writer([&] { blocking.set_value(p->write("z")); });
    EXPECT_EQ(awaited_result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    if (c.kill) {
      p->kill();
    } else {
      open_gate(go);
    }
    const Result<void> results[] = {awaited_result.get(), blocking.get_future().get()};
    writer.join();  // before any assertion can leave the loop
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().is_invalid()) << "the caller is told, not answered with an internal error";
    }
  }
}

TEST_F(ReactorTest, TheExitComesWhileAGrandchildStillHoldsTheTerminal) {
  const auto go = gate("go");
  // The grandchild survives the hangup of the leader's exit, and writes
  // once the test lets it.
  auto p = spawn(shell("echo early; trap '' HUP; (read x < " + go.string() + "; echo late) & exit 5"));
  const auto pid = static_cast<pid_t>(*p->pid());
  const std::string id = p->id();
  auto sub = p->subscribe();
  EXPECT_EQ(block_on(rt_, p->wait()), 5);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "reaped";
  EXPECT_FALSE(std::holds_alternative<runtime::Closed>(sub.receiver.try_recv()))
      << "the output is open while the terminal is held";

  open_gate(go);
  const std::string out = block_on(rt_, read_all(std::move(sub)));
  EXPECT_NE(out.find("late\r\n"), std::string::npos);

  // Drained and exited: only its holders keep it, not the supervisor's thread.
  std::weak_ptr<Proc> weak = p;
  p.reset();
  started_.clear();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(sup_.get(id), nullptr);
}

TEST_F(ReactorTest, PausedTerminalIsNotReadUntilResumed) {
  struct Case {
    const char* name;
    std::size_t bytes;   // of zeros, then "end"
    bool resume_inside;  // from inside on_output, before the pause is applied
  };
  const Case cases[] = {
      // 1 MB: the child blocks on the full terminal while nobody reads.
      {"resumed by another thread", 1000000, false},
      {"resumed before the pause took", 1000000, true},
      // Fits the terminal: the child ends while paused, and the terminal
      // hangs up unread.
      {"hung up while paused", 1000, false},
  };
  std::mutex mutex;
  std::function<void()> resume;  // guarded by mutex
  std::atomic<int> pauses{0}, ticks{0};
  std::atomic<bool> resume_inside{false};
  auto& hooks = SupervisorTestAccess::hooks(sup_);
  hooks.pause = [&](Proc&, const std::function<void()>& r) {
    if (resume_inside) {
      r();
      ++pauses;
      return true;
    }
    std::lock_guard lock(mutex);
    if (resume) return false;  // once only
    resume = r;
    ++pauses;
    return true;
  };
  hooks.paused_tick = [&](Proc&) { ++ticks; };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      resume = nullptr;
    }
    pauses = 0;
    resume_inside = c.resume_inside;
    const auto log = dir_.path() / (std::string(c.name) + ".log");
    auto p = spawn(shell("head -c " + std::to_string(c.bytes) + " /dev/zero; echo end"), log);
    const std::string whole = std::string(c.bytes, '\0') + "end\r\n";
    if (c.resume_inside) {
      ASSERT_TRUE(eventually([&] { return p->exit_code().has_value(); })) << "never stays paused";
      EXPECT_EQ(p->exit_code(), 0);
      block_on(rt_, read_all(p->subscribe()));
      EXPECT_GT(pauses.load(), 1);
      EXPECT_EQ(file_text(log), whole);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return pauses.load() == 1; }));
    const auto read_before = file_text(log).size();
    if (c.bytes < 4096) {
      ASSERT_TRUE(eventually([&] { return p->exit_code().has_value(); })) << "exits while paused";
    }
    // Two ticks: half a second paused, with the output where the pause left it.
    const long cpu_before = reactor_cpu_ticks();
    const int ticks_before = ticks.load();
    ASSERT_TRUE(eventually([&] { return ticks.load() >= ticks_before + 2; }));
    EXPECT_EQ(file_text(log).size(), read_before) << "nothing read while paused";
    EXPECT_LT(reactor_cpu_ticks() - cpu_before, 10) << "no busy loop while paused";
    if (c.bytes >= 4096) {
      EXPECT_LT(read_before, whole.size());
      EXPECT_FALSE(p->exit_code()) << "the child waits for room";
    }
    auto sub = p->subscribe();
    EXPECT_FALSE(std::holds_alternative<runtime::Closed>(sub.receiver.try_recv()));

    std::function<void()> go;
    {
      std::lock_guard lock(mutex);
      go = resume;
    }
    go();
    EXPECT_EQ(block_on(rt_, p->wait()), 0);
    block_on(rt_, read_all(std::move(sub)));
    EXPECT_EQ(file_text(log), whole);
  }
  // Every terminal of the test is done: nothing calls the hooks any more.
  hooks = {};
}

// Everything a terminal client gets until the output closes; a skip
// ahead fails the read (this client never stops reading).
awaitable<std::string> take_all(Attachment a) {
  std::string seen = std::move(a.snapshot);
  while (true) {
    auto r = co_await a.receiver.recv();
    if (auto* batch = std::get_if<Batch>(&r)) {
      for (const auto& chunk : *batch) seen += *chunk;
    } else if (std::holds_alternative<runtime::Lagged>(r)) {
      co_return seen + "<skipped>";
    } else {
      co_return seen;
    }
  }
}

// The log is written apart from the reads: it must still hold every byte in
// order, while the terminal lives as well as once its output has closed,
// and the terminal's client must still get every byte.
TEST_F(ReactorTest, TheLogAndTheClientGetEveryByteInOrder) {
  struct Case {
    const char* name;
    int lines;          // of `seq`
    bool beside_flood;  // another terminal floods the reader meanwhile
  };
  const Case cases[] = {
      {"a few lines", 3, false},
      {"a flood of many batches", 300000, false},
      {"a few lines beside a flood", 3, true},
      {"a flood beside a flood", 300000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Proc> neighbour;
    if (c.beside_flood) neighbour = spawn(shell("exec yes"));
    const auto start = gate(std::string(c.name) + ".start");
    const auto end = gate(std::string(c.name) + ".end");
    const auto log = dir_.path() / (std::string(c.name) + ".log");
    auto p = spawn(shell("stty -echo; read x < '" + start.string() + "'; seq 1 " + std::to_string(c.lines) +
                         "; read x < '" + end.string() + "'"),
                   log);
    std::string expected;
    for (int i = 1; i <= c.lines; ++i) expected += std::to_string(i) + "\r\n";

    auto client = std::async(std::launch::async, [&, a = p->attach()]() mutable {
      return block_on(rt_, take_all(std::move(a)));
    });
    // A failed assertion leaves with the child ended, or the client above
    // would wait for its output to close for good.
    struct Stop {
      std::shared_ptr<Proc> p;
      ~Stop() { p->kill(); }
    } stop{p};
    open_gate(start);
    // The child waits with all of its output shown: the log holds it too.
    ASSERT_TRUE(eventually([&] { return file_text(log).size() >= expected.size(); }));
    EXPECT_FALSE(p->exit_code()) << "the child still runs";
    EXPECT_EQ(file_text(log), expected);

    open_gate(end);
    EXPECT_EQ(block_on(rt_, p->wait()), 0);
    EXPECT_EQ(client.get(), expected);
    EXPECT_EQ(file_text(log), expected);
    if (neighbour) neighbour->kill();
  }
}

TEST(ReactorShutdownTest, OutputIsTakenAfterShutdownUntilTheSupervisorGoes) {
  auto sup = std::make_unique<Supervisor>();
  // Without a reader, 2 MB would never fit through the terminal.
  auto talker = *sup->spawn("test", shell("stty -echo; echo ready; read x; head -c 2000000 /dev/zero; echo done"),
                            std::nullopt);
  auto deaf = *sup->spawn("test", shell("stty raw -echo; echo ready; exec sleep 1000"), std::nullopt);
  for (auto* p : {talker.get(), deaf.get()}) {
    ASSERT_TRUE(eventually([&] { return p->recent_output().find("ready") != std::string::npos; }));
  }
  EXPECT_EQ(reactor_threads(), 1);
  sup->shutdown();
  ASSERT_TRUE(talker->write("go\r")) << "blocking writes wake no task and still work";
  EXPECT_TRUE(eventually([&] { return talker->exit_code().has_value(); }));
  EXPECT_EQ(talker->exit_code(), 0);
  // The exit can be known before the terminal's last bytes are read.
  EXPECT_TRUE(eventually([&] { return talker->recent_output().find("done") != std::string::npos; }));

  // A write the child never takes ends when the supervisor goes, and so
  // does the thread.
  std::promise<Result<void>> pending;
  std::thread writer([&] { pending.set_value(deaf->write(std::string(1 << 20, 'x'))); });
  sup.reset();
  auto r = pending.get_future().get();
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "process input is closed");
  EXPECT_EQ(reactor_threads(), 0);
  deaf->kill();
}

}  // namespace
}  // namespace kelvo::pty
