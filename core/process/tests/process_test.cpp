#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/log/capture.h"
#include "core/process/arg_limit.h"
#include "core/process/group_kill.h"
#include "core/process/group_record.h"
#include "core/process/process.h"
#include "core/process/spawn.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"
#include "testing/support/pids.h"
#include "testing/support/temp_dir.h"

namespace kelvo::process {
namespace {

using namespace runtime::operators;
using runtime::awaitable;
using runtime::block_on;
using testing::TempDir;

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

class ProcessTest : public ::testing::Test {
 protected:
  Result<Output> run_async(Command cmd) { return block_on(rt_, run(std::move(cmd))); }

  // Runs `cmd` through both APIs, which must agree; gives one result.
  Output run_both(const Command& cmd) {
    auto a = run_async(cmd);
    auto s = run_sync(cmd);
    EXPECT_TRUE(a) << a.error().message();
    EXPECT_TRUE(s) << s.error().message();
    if (!a || !s) return {};
    EXPECT_EQ(a->out, s->out);
    EXPECT_EQ(a->err, s->err);
    EXPECT_EQ(a->status.code, s->status.code);
    EXPECT_EQ(a->status.signal, s->status.signal);
    return *a;
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
};

TEST_F(ProcessTest, CapturesBothOutputsAndTheExit) {
  auto o = run_both(sh("printf 'to out'; printf 'to err' >&2; exit 3"));
  EXPECT_EQ(o.out, "to out");
  EXPECT_EQ(o.err, "to err");
  EXPECT_EQ(o.status.code, 3);
  EXPECT_FALSE(o.success());

  auto killed = run_both(sh("kill -9 $$"));
  EXPECT_FALSE(killed.status.code);
  EXPECT_EQ(killed.status.signal, 9);

  EXPECT_TRUE(run_both(sh("true")).success());
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  Command c;
  c.program = "printf";
  c.args = {"%s|%s", "$HOME; echo no", "a b"};
  EXPECT_EQ(run_both(c).out, "$HOME; echo no|a b");
}

TEST_F(ProcessTest, EnvironmentIsInheritedThenAdjusted) {
  ::setenv("KELVO_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("KELVO_PROCESS_TEST_DROP", "dropped", 1);
  auto c = sh("echo \"$KELVO_PROCESS_TEST_KEEP/${KELVO_PROCESS_TEST_DROP-unset}/$A/$B\"");
  c.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};  // later pairs replace earlier ones
  c.env_remove = {"KELVO_PROCESS_TEST_DROP"};
  EXPECT_EQ(run_both(c).out, "kept/unset/3/2\n");

  Command clear;
  clear.program = "/usr/bin/env";
  clear.env_clear = true;
  clear.env = {{"ONLY", "this"}};
  EXPECT_EQ(run_both(clear).out, "ONLY=this\n");
}

TEST_F(ProcessTest, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir;
  testing::write_file(dir / "kelvo-probe", "#!/bin/sh\necho found \"$1\"\n");
  ::chmod((dir / "kelvo-probe").c_str(), 0755);
  Command c;
  c.program = "kelvo-probe";
  c.args = {"it"};
  c.env = {{"PATH", "/nonexistent:" + dir.path().string()}};
  EXPECT_EQ(run_both(c).out, "found it\n");

  c.env = {{"PATH", "/nonexistent"}};
  auto missing = run_sync(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto missing_async = run_async(c);
  ASSERT_FALSE(missing_async);
  EXPECT_EQ(missing_async.error().message(), "No such file or directory");

  // A relative folder on the PATH is the child's: taken from its working
  // folder, where it is executed, not from the core's.
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::rename(dir / "kelvo-probe", dir / "bin" / "kelvo-probe");
  c.cwd = dir.path();
  c.env = {{"PATH", "/nonexistent:bin"}};
  EXPECT_EQ(run_both(c).out, "found it\n");
}

TEST_F(ProcessTest, RunsInItsWorkingFolder) {
  TempDir dir;
  auto c = sh("pwd -P");
  c.cwd = dir.path();
  EXPECT_EQ(run_both(c).out, std::filesystem::canonical(dir.path()).string() + "\n");
  c.cwd = dir / "missing";
  EXPECT_FALSE(run_sync(c));
  EXPECT_FALSE(run_async(c));
}

// A text too long for the kernel to start a program with (a user's prompt
// on a command line) is the caller's to see, as such, before any start:
// never the core's own failure.
TEST_F(ProcessTest, ATooLongArgumentOrVariableIsRefusedAsTheCallers) {
  const std::string most(kMaxArgText, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvPairs env;
    const char* refusal;  // nothing: it runs
  };
  const std::vector<Case> cases = {
      {"the longest argument", {most}, {}, nullptr},
      {"one byte more", {most + "a"}, {}, "one argument is too long: 131072 bytes, where at most 131071 fit"},
      {"the longest variable", {}, {{"LONG", most.substr(5)}}, nullptr},
      {"a variable one byte longer", {}, {{"LONG", most.substr(4)}},
       "the variable LONG is too long: 131072 bytes with its name, where at most 131071 fit"},
      // Each fits, but not all of them together (the kernel's whole limit
      // is at most 6 MiB).
      {"all of them together", std::vector<std::string>(64, most), {}, "the arguments and the environment are too long together (Argument list too long)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.program = "true";
    cmd.args = c.args;
    cmd.env = c.env;
    auto sync = run_sync(cmd);
    auto async = run_async(cmd);
    if (!c.refusal) {
      ASSERT_TRUE(sync) << sync.error().message();
      ASSERT_TRUE(async) << async.error().message();
      EXPECT_TRUE(sync->success());
      continue;
    }
    for (const auto* result : {&sync, &async}) {
      ASSERT_FALSE(*result);
      EXPECT_TRUE(result->error().is_invalid());
      EXPECT_EQ(result->error().message(), c.refusal);
    }
  }
}

TEST_F(ProcessTest, InputIsNullOrPipedWithoutDeadlockingOnLargeData) {
  Command cat;
  cat.program = "cat";
  EXPECT_EQ(run_both(cat).out, "");  // the null device: ends at once

  // Much more than a pipe holds, in and out at the same time.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  cat.stdin_mode = Stdin::piped;
  cat.input = big;
  EXPECT_EQ(run_both(cat).out, big);

  // Both outputs at once, each much more than a pipe holds.
  std::string numbers;
  for (int i = 1; i <= 200000; ++i) numbers += std::to_string(i) + "\n";
  const Output both = run_both(sh("seq 1 200000 | tee /dev/stderr"));
  EXPECT_EQ(both.out, numbers);
  EXPECT_EQ(both.err, numbers);

  // A child that exits without reading its input is no failure.
  auto ignore = sh("exit 0");
  ignore.stdin_mode = Stdin::piped;
  ignore.input = big;
  EXPECT_TRUE(run_both(ignore).success());
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorsNoIgnoredSignalsAndLeadsItsOwnGroup) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaky = ::open((dir / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 3);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Each probe is the child itself, reading its own /proc entries.
  Command fds;
  fds.program = "ls";
  fds.args = {"/proc/self/fd"};
  Command sigs;
  sigs.program = "grep";
  sigs.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  Command group;
  group.program = "cut";
  group.args = {"-d", " ", "-f1,5", "/proc/self/stat"};
  std::vector<Output> seen;
  for (auto* c : {&fds, &sigs, &group}) {
    auto sync = run_sync(*c);
    auto async = run_async(*c);
    ASSERT_TRUE(sync);
    ASSERT_TRUE(async);
    seen.push_back(*sync);
    seen.push_back(*async);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaky);

  for (int api = 0; api < 2; ++api) {
    // 0, 1, 2, and the descriptor `ls` reads the folder with.
    EXPECT_EQ(seen[0 + api].out, "0\n1\n2\n3\n");
    // Signals 1 to 31 only: the C library keeps its two internal real-time
    // signals ignored in every child it spawns.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(seen[2 + api].out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2);
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << "SIGPIPE or another signal stays ignored";
    auto ids = seen[4 + api].out;
    auto space = ids.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(ids.substr(0, space) + "\n", ids.substr(space + 1)) << "pid and process group differ";
  }
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  // The grandchild keeps the output pipe open: only a group kill ends it.
  // The shell leaves a marker (without starting another program) once its
  // output is written: output written before the kill must be kept. On a
  // busy machine the limit may pass before the shell got that far, and
  // then there is nothing to keep.
  const auto marker = dir / "printed";
  auto c = sh("sleep 600 & echo started; : > '" + marker.string() + "'; wait");
  c.timeout = std::chrono::milliseconds(500);
  for (bool sync : {true, false}) {
    std::filesystem::remove(marker);
    auto r = sync ? run_sync(c) : run_async(c);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    if (std::filesystem::exists(marker)) {
      EXPECT_EQ(r->out, "started\n");
    } else {
      EXPECT_TRUE(r->out.empty() || r->out == "started\n") << r->out;
    }
    EXPECT_EQ(r->status.signal, SIGKILL);
  }
  auto quick = sh("echo fine");
  quick.timeout = std::chrono::seconds(60);
  auto q = run_async(quick);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->success());
  EXPECT_FALSE(q->timed_out);
}

// Waits (without a time limit) until process `pid` has ended. A zombie
// counts as ended: reaping an orphan is up to the system's init.
void wait_gone(pid_t pid) {
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

pid_t read_pid(const std::filesystem::path& file) {
  for (;;) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(ProcessTest, AbandonedRunKillsItsChild) {
  TempDir dir;
  auto c = sh("echo $$ > '" + (dir / "pid").string() + "'; sleep 600 & echo $! > '" +
              (dir / "grandchild").string() + "'; wait");
  auto r = block_on(rt_, [&]() -> awaitable<std::size_t> {
    auto running = [&]() -> awaitable<void> { (void)co_await run(c); };
    // The file exists from its redirection on, before `echo` wrote the pid:
    // wait for the whole line, or the kill may come before the pid is out.
    auto started = [&]() -> awaitable<void> {
      while (!testing::read_file(dir / "grandchild").ends_with("\n")) {
        co_await runtime::sleep_for(std::chrono::milliseconds(2));
      }
    };
    auto first = co_await (running() || started());
    co_return first.index();
  }());
  EXPECT_EQ(r, 1u);
  wait_gone(read_pid(dir / "pid"));
  wait_gone(read_pid(dir / "grandchild"));
}

TEST_F(ProcessTest, ChildStreamsLinesBothWays) {
  auto c = sh("while read -r line; do echo \"got $line\"; done; printf tail");
  c.stdin_mode = Stdin::piped;
  block_on(rt_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(c, ex);
    EXPECT_TRUE(child);
    EXPECT_TRUE(co_await child->write("one\ntwo\n"));
    auto l1 = co_await child->read_line();
    EXPECT_EQ(**l1, "got one");
    child->close_stdin();
    EXPECT_EQ(**(co_await child->read_line()), "got two");
    EXPECT_EQ(**(co_await child->read_line()), "tail");  // last line without "\n"
    EXPECT_FALSE(*(co_await child->read_line()));
    auto status = co_await child->wait();
    EXPECT_TRUE(status.success());
    EXPECT_FALSE(co_await child->write("late"));  // input closed
  }());
}

TEST_F(ProcessTest, ALineLongerThanAPipeHoldsComesWhole) {
  block_on(rt_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(sh("head -c 300000 /dev/zero | tr '\\0' a; echo; echo next"), ex);
    EXPECT_TRUE(child);
    auto line = co_await child->read_line();
    EXPECT_EQ(**line, std::string(300000, 'a'));
    EXPECT_EQ(**(co_await child->read_line()), "next");
    EXPECT_FALSE(*(co_await child->read_line()));
    EXPECT_TRUE((co_await child->wait()).success());
  }());
}

TEST_F(ProcessTest, StandardErrorCanGoToAFileInstead) {
  TempDir tmp;
  const std::filesystem::path log = tmp.path() / "agent.log";
  {
    std::ofstream(log) << "before\n";
  }
  auto c = sh("printf 'to out'; printf 'to err' >&2");
  c.stderr_file = log;
  auto o = run_both(c);
  EXPECT_EQ(o.out, "to out");
  EXPECT_EQ(o.err, "");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "before\nto errto err");  // appended, once per run

  // A child's own reading of its standard error ends at once.
  block_on(rt_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(c, ex);
    EXPECT_TRUE(child);
    char buf[16];
    auto n = co_await child->read_stderr(buf);
    EXPECT_TRUE(n && *n == 0);
    EXPECT_TRUE((co_await child->wait()).success());
  }());

  c.stderr_file = tmp.path() / "no-such-folder" / "agent.log";
  EXPECT_FALSE(run_sync(c));
}

TEST_F(ProcessTest, StandardOutputCanGoToAFileInstead) {
  TempDir tmp;
  auto c = sh("printf 'to out'; printf 'to err' >&2");
  c.stdout_file = tmp.path() / "out.log";
  auto o = run_both(c);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "to err");
  EXPECT_EQ(testing::read_file(tmp.path() / "out.log"), "to outto out");  // appended, once per run
}

TEST_F(ProcessTest, DisownedChildIsNeitherKilledNorReaped) {
  TempDir dir;
  auto c = sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 600");
  pid_t pid;
  {
    auto child = Child::spawn(c, rt_.io().get_executor());
    ASSERT_TRUE(child);
    pid = read_pid(dir / "pid");
    child->disown();
  }
  // Still ours to end and reap: it dies of this signal, not of a kill by
  // the dropped handle.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ProcessTest, KillGroupEscalatesWhenTermIsIgnored) {
  auto c = sh("trap '' TERM; echo ready; while :; do sleep 1; done");
  block_on(rt_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(c, ex);
    EXPECT_EQ(**(co_await child->read_line()), "ready");
    EXPECT_FALSE(child->try_wait());
    child->kill_group(std::chrono::milliseconds(20));
    auto status = co_await child->wait();
    EXPECT_EQ(status.signal, SIGKILL);
  }());
}

TEST_F(ProcessTest, KillGroupReachesAMemberThatOutlivesTheLeader) {
  // The leader ends on TERM; the member it started ignores it.
  auto c = sh("sh -c 'trap \"\" TERM; echo $$; exec sleep 1000' & wait");
  pid_t member = 0;
  block_on(rt_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(c, ex);
    member = std::stoi(**(co_await child->read_line()));
    child->kill_group(std::chrono::milliseconds(20));
    EXPECT_EQ((co_await child->wait()).signal, SIGTERM);
  }());
  EXPECT_TRUE(testing::eventually([&] { return !testing::pid_running(member); }));
}

TEST_F(ProcessTest, TheWaitForGroupKillsEndsOnceTheGroupsAreGone) {
  // However long the grace period, a group that ends on TERM holds the
  // wait no longer than it lives.
  pid_t pgid = 0;
  block_on(rt_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Child::spawn(sh("echo ready; exec sleep 1000"), ex);
    EXPECT_EQ(**(co_await child->read_line()), "ready");
    pgid = child->pid();
    kill_group(pgid, std::chrono::hours(1));
    co_await child->wait();
  }());
  // Detached: a wait that does not end must fail the test, not hang it.
  auto done = std::make_shared<std::promise<void>>();
  auto waited = done->get_future();
  std::thread([done] {
    await_group_kills();
    done->set_value();
  }).detach();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(group_alive(pgid));
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  TempDir dir;
  auto c = sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 600");
  pid_t pid;
  {
    auto child = Child::spawn(c, rt_.io().get_executor());
    ASSERT_TRUE(child);
    pid = read_pid(dir / "pid");
  }
  // Reaped in the background: the pid disappears entirely (no zombie left).
  while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Every child ends with the core that started it, whatever ends the core,
// except a program left to the user.
TEST(DiesWithCoreTest, AChildEndsWithAKilledCoreUnlessItIsTheUsers) {
  for (const bool users : {false, true}) {
    SCOPED_TRACE(users ? "the user's" : "the core's");
    const pid_t child = testing::started_by_a_killed_parent([users] {
      Command c;
      c.program = "sleep";
      c.args = {"1000"};
      c.outlives_core = users;
      auto s = detail::spawn(c);
      return s ? s->pid : -1;
    });
    ASSERT_GT(child, 0);
    if (users) {
      EXPECT_TRUE(testing::pid_running(child));
      ::kill(child, SIGKILL);
    } else {
      EXPECT_TRUE(testing::eventually([&] { return !testing::pid_running(child); }))
          << "the child " << child << " outlived the core";
    }
  }
}

// A child tied to its starting thread is never started on a blocking-pool
// worker that does not wait for it: the worker ends once idle, and the
// child would die with it. One the worker waits for (`run_sync`) is
// started, and so is one left to the user.
TEST(DiesWithCoreTest, APoolWorkerStartsOnlyChildrenItWaitsFor) {
  runtime::BlockingPool pool;
  struct Outcome {
    bool left = false;  // started without waiting
    bool waited = false;
    bool users = false;
  };
  std::promise<Outcome> done;
  pool.submit([&done] {
    Outcome o;
    Command c;
    c.program = "true";
    auto left = detail::spawn(c);
    o.left = left.has_value();
    if (left) detail::reap(left->pid);
    o.waited = run_sync(c).has_value();
    c.outlives_core = true;
    auto users = detail::spawn(c);
    o.users = users.has_value();
    if (users) detail::reap(users->pid);
    done.set_value(o);
  });
  const Outcome o = done.get_future().get();
  EXPECT_FALSE(o.left);
  EXPECT_TRUE(o.waited);
  EXPECT_TRUE(o.users);
  // Off the pool, a child that is not waited for starts as ever.
  Command c;
  c.program = "true";
  auto here = detail::spawn(c);
  ASSERT_TRUE(here) << here.error().message();
  detail::reap(here->pid);
}

// The thread that started a child goes on handing over what it wrote. The
// child runs on that thread's memory and thread-local storage: in the
// ThreadSanitizer build, a start that let the tool's after-fork step (or
// its hooks) run in the child changed the starting thread's record, so that
// it ignored its own synchronisation from then on and this hand-over was
// reported as a race (the build's report fails the test).
TEST(ChildStartTest, TheStartingThreadStillHandsOverWhatItWrote) {
  std::string written;
  std::promise<void> handed;
  std::string read;
  std::thread reader([&] {
    handed.get_future().wait();
    read = written;
  });
  written = "written before the start";
  Command c;
  c.program = "true";
  auto out = run_sync(c);
  handed.set_value();
  reader.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(read, "written before the start");
}

// The next start of the core ends what a killed core's agents left running
// in their groups, and no group whose members do not carry its record's
// token, though the record names it.
TEST(GroupRecordTest, TheNextStartEndsWhatIsLeftOfRecordedGroupsOnly) {
  TempDir dir;
  const auto records = dir / "groups";
  record_groups_in(records);
  // An agent that started a command, then was killed with the core: the
  // command lives on in its group.
  auto agent = sh("sleep 1000 & echo $! > '" + (dir / "bg.tmp").string() + "' && mv '" +
                  (dir / "bg.tmp").string() + "' '" + (dir / "bg").string() + "'; wait");
  agent.record_group = true;
  auto started = detail::spawn(agent);
  ASSERT_TRUE(started) << started.error().message();
  const pid_t left = read_pid(dir / "bg");
  ::kill(started->pid, SIGKILL);
  detail::reap(started->pid);
  ASSERT_TRUE(testing::pid_running(left));
  // Another program's group under a record whose token it does not carry.
  Command other;
  other.program = "sleep";
  other.args = {"1000"};
  auto stranger = detail::spawn(other);
  ASSERT_TRUE(stranger);
  std::ofstream(records / std::to_string(stranger->pid)) << "0123456789abcdef0123456789abcdef";

  EXPECT_EQ(end_recorded_groups(records), 1u);
  EXPECT_FALSE(testing::pid_running(left));
  EXPECT_TRUE(testing::pid_running(stranger->pid));
  EXPECT_TRUE(std::filesystem::is_empty(records));
  ::kill(stranger->pid, SIGKILL);
  detail::reap(stranger->pid);
}

// Once its input ends (the core's end), the guard ends what is left of the
// groups told to it: a launcher's child that outlived it included. Never a
// group whose members do not carry the token told, and groups gone before
// are forgotten as new ones are told.
TEST(GroupRecordTest, TheGuardEndsWhatIsLeftOfTheGroupsToldOnceItsInputEnds) {
  TempDir dir;
  const auto records = dir / "groups";
  record_groups_in(records);
  // A launcher whose child is the program: the launcher killed with the
  // core, the program lives on in its group.
  auto launcher = sh("sleep 1000 & echo $! > '" + (dir / "bg.tmp").string() + "' && mv '" +
                     (dir / "bg.tmp").string() + "' '" + (dir / "bg").string() + "'; wait");
  launcher.record_group = true;
  auto started = detail::spawn(launcher);
  ASSERT_TRUE(started) << started.error().message();
  const pid_t program = read_pid(dir / "bg");
  std::string token;
  std::ifstream(records / std::to_string(started->pid)) >> token;
  ASSERT_EQ(token.size(), 32u);
  ::kill(started->pid, SIGKILL);
  detail::reap(started->pid);
  ASSERT_TRUE(testing::pid_running(program));
  // A group that is gone, and another program's group told with a token its
  // members do not carry.
  Command quick;
  quick.program = "true";
  auto gone = detail::spawn(quick);
  ASSERT_TRUE(gone);
  detail::reap(gone->pid);
  Command other;
  other.program = "sleep";
  other.args = {"1000"};
  auto stranger = detail::spawn(other);
  ASSERT_TRUE(stranger);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string told = std::to_string(gone->pid) + " 0123456789abcdef0123456789abcdef\n" +
                           std::to_string(started->pid) + " " + token + "\nnot a record\n" +
                           std::to_string(stranger->pid) + " 0123456789abcdef0123456789abcdef\n";
  ASSERT_EQ(::write(fds[1], told.data(), told.size()), static_cast<ssize_t>(told.size()));
  ::close(fds[1]);
  const GuardEnd end = guard_groups(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(end.kept, 2u) << "the group gone is forgotten";
  EXPECT_EQ(end.ended, 1u);
  EXPECT_FALSE(testing::pid_running(program));
  EXPECT_TRUE(testing::pid_running(stranger->pid));
  ::kill(stranger->pid, SIGKILL);
  detail::reap(stranger->pid);
}

// Each group recorded is told to the guard as it is recorded, with its
// token; a guard that is gone is let go, logged once, and recording goes
// on.
TEST(GroupRecordTest, TheGuardIsToldEachGroupRecorded) {
  TempDir dir;
  const auto records = dir / "groups";
  record_groups_in(records);
  const auto told = dir / "told";
  ASSERT_TRUE(guard_groups_with(sh("cat > '" + told.string() + "'")));
  Command recorded;
  recorded.program = "true";
  recorded.record_group = true;
  auto started = detail::spawn(recorded);
  ASSERT_TRUE(started);
  std::string token;
  std::ifstream(records / std::to_string(started->pid)) >> token;
  detail::reap(started->pid);
  const std::string line = std::to_string(started->pid) + " " + token + "\n";
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream in(told);
    return std::string(std::istreambuf_iterator<char>(in), {}) == line;
  })) << "told: " << line;

  log::Capture logs;
  ASSERT_TRUE(guard_groups_with(sh("true")));
  const auto gone = [&] {
    return logs.with_message("the guard of agent process groups is gone; what they leave ends at the next start");
  };
  // Told until a write finds it gone.
  EXPECT_TRUE(testing::eventually([&] {
    auto next = detail::spawn(recorded);
    if (next) detail::reap(next->pid);
    return !gone().empty();
  }));
  auto more = detail::spawn(recorded);
  ASSERT_TRUE(more);
  detail::reap(more->pid);
  EXPECT_EQ(gone().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(records / std::to_string(more->pid))) << "recorded all the same";
}

}  // namespace
}  // namespace kelvo::process
