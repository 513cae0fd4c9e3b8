/*
 * Runs ChatProcess against real `sh` children and against handles with no child at all. Most cases
 * start a script through the fixture, wrap the child in a ChatProcess and drive its coroutines to
 * completion with `block_on` on the fixture's runtime. They check that concurrent writes do not
 * mix, that a missing input refuses lines, that `kill` returns before the process ends, and that
 * sequence numbers come from a counter several handles can share. A test that starts a child kills
 * it and then waits for its exit, so that none outlives its case.
 */
#include "core/chat/chat_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/process/process.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"
#include "testing/support/pids.h"

namespace kelvo::chat {
namespace {

using boost::asio::awaitable;
using runtime::block_on;

class ChatProcessTest : public ::testing::Test {
 protected:
  // The child is bound to the runtime's executor, so its reads and waits make progress only while
  // `rt_` lives.
  std::shared_ptr<process::Child> start(const std::string& script, process::Stdin input) {
    process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", script};
    cmd.stdin_mode = input;
    auto child = process::Child::spawn(cmd, rt_.io().get_executor());
    EXPECT_TRUE(child) << child.error().message();
    return std::make_shared<process::Child>(std::move(*child));
  }

  static SeqCounter counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
};

TEST_F(ChatProcessTest, ConcurrentLinesArriveWholeOneAfterTheOther) {
  // `cat` sends back what it is given, so what the test reads is exactly what reached the child's
  // input.
  auto proc = std::make_shared<ChatProcess>(start("exec cat", process::Stdin::piped), true, counter());
  // Each line is larger than a pipe holds, so an unguarded write would be
  // cut into pieces that could interleave.
  const boost::json::value a = {{"text", std::string(300000, 'a')}, {"type", "a"}};
  const boost::json::value b = {{"type", "b"}, {"text", std::string(300000, 'b')}};
  // Each sender blocks a thread of its own, so both writes can be under way at once. This thread
  // has to read meanwhile: neither line fits in the pipes, and the senders would stall without a
  // reader.
  std::thread first([&] { EXPECT_TRUE(block_on(rt_, proc->send_line(a))); });
  std::thread second([&] { EXPECT_TRUE(block_on(rt_, proc->send_line(b))); });
  // Either sender may win the input first, so the lines are compared without regard to order.
  std::multiset<std::string> lines;
  block_on(rt_, [&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto line = co_await proc->child()->read_line();
      EXPECT_TRUE(line && *line);
      if (line && *line) lines.insert(**line);
    }
  }());
  first.join();
  second.join();
  // Compact, keys in byte order whatever order they were given in.
  EXPECT_EQ(lines, (std::multiset<std::string>{R"({"text":")" + std::string(300000, 'a') + R"(","type":"a"})",
                                               R"({"text":")" + std::string(300000, 'b') + R"(","type":"b"})"}));
  EXPECT_TRUE(block_on(rt_, proc->input_open()));
  proc->kill();
  block_on(rt_, proc->child()->wait());
}

TEST_F(ChatProcessTest, WithoutInputEveryLineIsRefused) {
  // A process started without an input pipe (a Codex turn), and a handle
  // that never got its process.
  auto turn = std::make_shared<ChatProcess>(start("exec sleep 1000", process::Stdin::null), false, counter());
  // A null child is a valid handle: it refuses lines like a process without input, even though its
  // input flag is true.
  ChatProcess none(nullptr, true, counter());
  for (ChatProcess* proc : {turn.get(), &none}) {
    EXPECT_FALSE(block_on(rt_, proc->input_open()));
    const auto sent = block_on(rt_, proc->send_line(boost::json::value{{"type", "user"}}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "the agent is not running");
  }
  turn->kill();
  block_on(rt_, turn->child()->wait());
}

TEST_F(ChatProcessTest, KillWithoutAPidOnlyMarksTheProcessDead) {
  ChatProcess none(nullptr, false, counter());
  EXPECT_EQ(none.pid(), std::nullopt);
  EXPECT_TRUE(none.alive());
  none.kill();
  EXPECT_FALSE(none.alive());
  // `mark_dead` returns whether the process was still alive before the call, so only the first of
  // `kill` and `mark_dead` sees true. The reader's exit sequence relies on this to tell a stop by
  // the core from an exit of its own.
  EXPECT_FALSE(none.mark_dead()) << "kill swapped the flag";
}

TEST_F(ChatProcessTest, KillReturnsAtOnceAndEndsAGroupThatIgnoresTerm) {
  // The agent and a member of its group both ignore TERM.
  auto proc = std::make_shared<ChatProcess>(
      start("trap '' TERM; sleep 1000 & echo $!; wait", process::Stdin::piped), true, counter());
  ASSERT_TRUE(proc->pid());
  EXPECT_EQ(*proc->pid(), proc->child()->pid());
  // The script's first line is the pid of its background `sleep`. Reading it also proves that the
  // trap is already set, since the echo comes after it; a failed read gives 0, which the assertion
  // below rejects.
  const pid_t member = block_on(rt_, [&]() -> awaitable<pid_t> {
    auto line = co_await proc->child()->read_line();
    co_return line && *line ? std::stoi(**line) : 0;
  }());
  ASSERT_GT(member, 0);

  proc->kill();
  EXPECT_FALSE(proc->alive());
  // Only the KILL, seconds later, can end it: kill did not wait for that.
  EXPECT_FALSE(proc->child()->try_wait());
  const process::ExitStatus status = block_on(rt_, proc->child()->wait());
  EXPECT_EQ(status.signal, SIGKILL);
  // The member is the shell's child, not the test's, so it cannot be waited for here and its end
  // is polled instead.
  EXPECT_TRUE(kelvo::testing::eventually([&] { return !kelvo::testing::pid_running(member); }));
}

TEST_F(ChatProcessTest, ProcessesOfOneSessionShareItsNumbers) {
  const SeqCounter shared = std::make_shared<std::atomic<std::uint64_t>>(8);
  ChatProcess ended(nullptr, false, shared);
  ChatProcess next(nullptr, false, shared);
  EXPECT_EQ(ended.take_seq(), 8u);
  EXPECT_EQ(next.take_seq(), 9u);
  EXPECT_EQ(ended.take_seq(), 10u);
  EXPECT_EQ(next.seq_counter(), ended.seq_counter());
}

}  // namespace
}  // namespace kelvo::chat
