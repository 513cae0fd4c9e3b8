// The terminal WebSocket against real pseudo-terminal processes, checked
// with the npm `ws` client and curl.
#include "core/api/pty_ws/socket.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/pty/tests/supervisor_access.h"
#include "core/server/router.h"
#include "core/server/tests/curl.h"
#include "core/server/tests/raw_ws.h"
#include "core/server/tests/run_sync.h"
#include "core/server/tests/ws_client.h"
#include "testing/support/eventually.h"

namespace kelvo::api::pty_ws {
namespace {

using server::testing::LiveServer;
using server::testing::WsClient;

server::Service app(std::shared_ptr<pty::Supervisor> sup) {
  server::Router<std::shared_ptr<pty::Supervisor>> r;
  r.route("/ws/pty/{id}", {{server::Method::Get,
                            [](std::shared_ptr<pty::Supervisor> s,
                               server::Request& req) -> boost::asio::awaitable<server::Response> {
                              co_return upgrade(req, *s);
                            },
                            std::nullopt}});
  return r.with_state(std::move(sup));
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class PtySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = server::testing::ws_client_modules();
  }
  void TearDown() override {
    for (auto& p : procs_) p->kill();
  }

  std::shared_ptr<pty::Proc> probe(const std::string& banner) {
    pty::PtyCommand cmd;
    cmd.program = "python3";
    cmd.args = {std::string(KELVO_SOURCE_DIR) + "/core/api/pty_ws/tests/tty_probe.py", banner};
    cmd.cwd = "/";
    auto proc = sup_->spawn("terminal", cmd, std::nullopt);
    EXPECT_TRUE(proc) << proc.error().message();
    procs_.push_back(*proc);
    // The probe is in raw mode once its banner is out.
    while (proc->get()->recent_output().find(banner) == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *proc;
  }

  // A shell that prints "ready\r\n" and, once the test writes a line, the
  // numbers 1 to `lines` (then, with `stays`, waits for one more line);
  // given once "ready" shows, with all it is to print and its last line.
  struct Flood {
    std::shared_ptr<pty::Proc> proc;
    std::string full;
    std::string last;
  };
  Flood flood(int lines, bool stays) {
    const std::string count = std::to_string(lines);
    pty::PtyCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "stty -echo; echo ready; read go; " +
                          (stays ? "seq 1 " + count + "; read end" : "exec seq 1 " + count)};
    cmd.cwd = "/";
    auto spawned = sup_->spawn("terminal", cmd, std::nullopt);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message();
      return {};
    }
    procs_.push_back(*spawned);
    EXPECT_TRUE(kelvo::testing::eventually(
        [&] { return (*spawned)->recent_output().find("ready\r\n") != std::string::npos; }));
    Flood f{*spawned, "ready\r\n", count + "\r\n"};
    for (int i = 1; i <= lines; ++i) f.full += std::to_string(i) + "\r\n";
    return f;
  }

  std::string url(const std::string& id) {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/pty/" + id;
  }

  // Binary frames until their bytes contain `want`; returns them all.
  static std::string read_until(WsClient& c, const std::string& want) {
    std::string seen;
    while (seen.find(want) == std::string::npos) {
      auto ev = c.next();
      EXPECT_EQ(ev.at("ev"), "binary") << boost::json::serialize(ev);
      if (ev.at("ev") != "binary") return seen;
      seen += unhex(std::string(ev.at("hex").as_string()));
    }
    return seen;
  }

  // Binary frames until their bytes satisfy `done`; returns them all.
  static std::string read_all(WsClient& c, const std::function<bool(const std::string&)>& done) {
    std::string seen;
    while (!done(seen)) {
      auto ev = c.next();
      EXPECT_EQ(ev.at("ev"), "binary") << boost::json::serialize(ev);
      if (ev.at("ev") != "binary") return seen;
      seen += unhex(std::string(ev.at("hex").as_string()));
    }
    return seen;
  }

  std::string modules_;
  std::shared_ptr<pty::Supervisor> sup_ = std::make_shared<pty::Supervisor>();
  std::vector<std::shared_ptr<pty::Proc>> procs_;
  LiveServer server_{app(sup_)};
};

TEST_F(PtySocketTest, SnapshotFirstThenLiveOutputAndExactInput) {
  auto proc = probe("banner-1\r\n");
  WsClient c(modules_, url(proc->id()));
  ASSERT_EQ(c.next().at("ev"), "open");
  // The snapshot is one frame holding what the terminal showed so far.
  auto snap = c.next();
  ASSERT_EQ(snap.at("ev"), "binary");
  EXPECT_EQ(unhex(std::string(snap.at("hex").as_string())), "banner-1\r\n");

  c.send_text("ls\r");
  read_until(c, "got=6c730d\r\n");  // exactly three bytes, no line end added
  c.send_text("ls");
  read_until(c, "got=6c73\r\n");
  c.send_binary(std::string("\x03", 1));  // Ctrl-C reaches raw input as one byte
  read_until(c, "got=03\r\n");
}

TEST_F(PtySocketTest, ResizeMessagesResizeAndEverythingElseIsTyped) {
  auto proc = probe("ready\r\n");
  WsClient c(modules_, url(proc->id()));
  ASSERT_EQ(c.next().at("ev"), "open");
  read_until(c, "ready");

  c.send_text(R"({"type":"resize","cols":120,"rows":40})");
  read_until(c, "size=120x40\r\n");
  c.send_text("{\"rows\":41,\"cols\":121,\"type\":\"resize\",\"extra\":1}\n");
  read_until(c, "size=121x41\r\n");
  c.send_text(R"(["resize",100,30])");
  read_until(c, "size=100x30\r\n");
  c.send_text(R"({"type":"resize","cols":0,"rows":1})");
  read_until(c, "size=2x2\r\n");

  // Not a control message: typed byte for byte, and no resize.
  const std::string typed = R"({"type":"resize","cols":80})";
  c.send_text(typed);
  std::string hex;
  for (unsigned char ch : typed) {
    static const char* d = "0123456789abcdef";
    hex += d[ch >> 4];
    hex += d[ch & 15];
  }
  std::string out = read_until(c, "got=" + hex + "\r\n");
  EXPECT_EQ(out.find("size="), std::string::npos);
}

TEST_F(PtySocketTest, SocketOutlivesTheProcessAndNeverStopsIt) {
  auto proc = probe("hi\r\n");
  {
    WsClient c(modules_, url(proc->id()));
    ASSERT_EQ(c.next().at("ev"), "open");
    read_until(c, "hi");
    c.close();
    EXPECT_EQ(c.next().at("ev"), "close");
  }
  // Closing the socket left the process running; a new client gets the
  // scrollback again, and two clients share output and input.
  EXPECT_FALSE(proc->exit_code().has_value());
  WsClient a(modules_, url(proc->id()));
  WsClient b(modules_, url(proc->id()));
  ASSERT_EQ(a.next().at("ev"), "open");
  ASSERT_EQ(b.next().at("ev"), "open");
  read_until(a, "hi\r\n");
  read_until(b, "hi\r\n");
  a.send_text("A");
  read_until(a, "got=41\r\n");
  read_until(b, "got=41\r\n");
  b.send_text("q");  // the probe exits
  read_until(a, "got=71\r\n");
  read_until(b, "got=71\r\n");
  while (!proc->exit_code()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The process is gone, the sockets are not: they still answer pings, and
  // input goes nowhere without a word.
  a.send_text("ignored");
  a.ping();
  EXPECT_EQ(a.next().at("ev"), "pong");
  b.ping();
  EXPECT_EQ(b.next().at("ev"), "pong");

  // Connecting to the exited process gives its final screen, then silence.
  WsClient late(modules_, url(proc->id()));
  ASSERT_EQ(late.next().at("ev"), "open");
  auto snap = late.next();
  ASSERT_EQ(snap.at("ev"), "binary");
  EXPECT_NE(unhex(std::string(snap.at("hex").as_string())).find("got=71"), std::string::npos);
  late.ping();
  EXPECT_EQ(late.next().at("ev"), "pong");
}

// Whether `late`, what a client got, is a start of `full`, then (when it
// was skipped meanwhile) a terminal reset and an end of `full`: never a
// hole without the reset, nor a mix.
::testing::AssertionResult start_then_reset_and_end(const std::string& late, const std::string& full) {
  std::size_t same = 0;
  while (same < late.size() && late[same] == full[same]) ++same;
  if (same == late.size()) return ::testing::AssertionSuccess() << "all of it";
  const std::string rest = late.substr(same);
  if (!rest.starts_with("\x1b" "c")) return ::testing::AssertionFailure() << "a hole at " << same << " without a reset";
  if (!full.ends_with(rest.substr(2)) || full.size() - (rest.size() - 2) < same) {
    return ::testing::AssertionFailure() << "after the reset, not an end of the output";
  }
  return ::testing::AssertionSuccess() << "skipped at " << same;
}

// A client that stops reading holds nobody else back, and one that reads
// gets every byte in order. When it reads again, the stopped one gets the
// output from where it stopped, either all of it or (when it was skipped
// meanwhile) a terminal reset and the newest output, never a mix.
TEST_F(PtySocketTest, AReadingClientGetsEveryByteBesideAStoppedOne) {
  constexpr int kLines = 500000;  // about 4.4 MB
  auto [proc, full, last] = flood(kLines, false);
  ASSERT_TRUE(proc);

  WsClient stopped(modules_, url(proc->id()));
  WsClient reading(modules_, url(proc->id()));
  ASSERT_EQ(stopped.next().at("ev"), "open");
  ASSERT_EQ(reading.next().at("ev"), "open");
  stopped.pause();
  ASSERT_TRUE(proc->write("go\n"));

  std::string got = read_all(reading, [&](const std::string& seen) { return seen.size() >= full.size(); });
  EXPECT_TRUE(got == full) << "every byte, in order (" << got.size() << " of " << full.size() << ")";

  stopped.resume();
  std::string late = read_all(stopped, [&](const std::string& seen) { return seen.ends_with(last); });
  EXPECT_TRUE(start_then_reset_and_end(late, full));
}

// A client that reads slowly while a flood is held for it (far fewer bytes
// between the terminal's paused ticks than a frame, so that no frame of the
// output goes out to it for many times the stall time) still takes bytes
// from its connection: it is never skipped, and gets every byte in order,
// without a reset. Beside it, one that reads nothing is skipped, and one
// that reads at full speed gets everything too. The slow client paces its
// reads by the terminal's paused ticks, not by the clock.
TEST_F(PtySocketTest, AClientReadingSlowlyUnderAFloodIsNeverReset) {
  constexpr int kLines = 2000000;  // about 16 MB: far more than the window, the socket and the lag hold
  constexpr int kSlowReads = 8;    // one every other paused tick
  constexpr std::size_t kSlowRead = 32 << 10;
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  pty::SupervisorTestAccess::hooks(*sup_).paused_tick = [&](pty::Proc&) {
    std::lock_guard lock(m);
    ++ticks;
    cv.notify_all();
  };
  auto [proc, full, last] = flood(kLines, true);
  ASSERT_TRUE(proc);

  const std::string path = "/ws/pty/" + proc->id();
  server::testing::RawWsClient stopped(server_.port(), path, 32 << 10);
  server::testing::RawWsClient slow(server_.port(), path, 32 << 10);
  server::testing::RawWsClient fast(server_.port(), path);
  // Each is attached once its snapshot came; the stopped one reads nothing
  // after it.
  ASSERT_EQ(stopped.read_some(1 << 20), "ready\r\n");
  std::string slow_got = slow.read_some(1 << 20), fast_got = fast.read_some(1 << 20);
  ASSERT_EQ(slow_got, "ready\r\n");
  ASSERT_EQ(fast_got, "ready\r\n");
  ASSERT_TRUE(proc->write("go\n"));

  std::thread fast_reader([&] {
    while (!fast_got.ends_with(last) && !fast.ended()) fast_got += fast.read_some(1 << 20);
  });
  int slow_reads_held = 0;  // slow reads made while the output was held for it
  for (int i = 1; i <= kSlowReads; ++i) {
    std::unique_lock lock(m);
    // Once all of it was read from the terminal nothing pauses any more:
    // looked at now and then while no tick comes.
    while (ticks < 2 * i && !proc->recent_output(64).ends_with(last)) cv.wait_for(lock, std::chrono::milliseconds(100));
    if (ticks >= 2 * i) ++slow_reads_held;
    lock.unlock();
    slow_got += slow.read_some(kSlowRead);
  }
  while (!slow_got.ends_with(last) && !slow.ended()) slow_got += slow.read_some(1 << 20);
  fast_reader.join();
  EXPECT_EQ(slow_reads_held, kSlowReads) << "the output was held for the slow client";
  EXPECT_EQ(slow_got.find("\x1b" "c"), std::string::npos) << "the slow client was reset";
  EXPECT_TRUE(slow_got == full) << "the slow client got every byte, in order (" << slow_got.size() << " of "
                                << full.size() << ")";
  EXPECT_TRUE(fast_got == full) << "the fast one too (" << fast_got.size() << " of " << full.size() << ")";
  // The one that reads nothing was skipped: the output went on without it.
  EXPECT_TRUE(proc->recent_output(64).ends_with(last));
}

// A lone client that stopped reading holds the terminal only until the
// stall skips it. When it reads again, what it held goes out, then a
// reset of its terminal and the scrollback, so that it never shows output
// that begins inside an escape sequence or a redraw.
TEST_F(PtySocketTest, AClientSkippedAheadStartsOverWithAResetAndTheScrollback) {
  constexpr int kLines = 3000000;  // about 24 MB: far more than the socket and the window hold
  auto [proc, full, last] = flood(kLines, true);
  ASSERT_TRUE(proc);

  WsClient stopped(modules_, url(proc->id()));
  ASSERT_EQ(stopped.next().at("ev"), "open");
  stopped.pause();
  ASSERT_TRUE(proc->write("go\n"));
  // All of it was read from the terminal: the stopped client was skipped.
  ASSERT_TRUE(kelvo::testing::eventually([&] { return proc->recent_output(64).ends_with(last); }));
  stopped.resume();
  const std::string late = read_all(stopped, [&](const std::string& seen) { return seen.ends_with(last); });
  const auto outcome = start_then_reset_and_end(late, full);
  EXPECT_TRUE(outcome);
  const std::size_t reset = late.rfind("\x1b" "c");
  ASSERT_NE(reset, std::string::npos) << "skipped, and told";
  // What follows the reset starts at a line of the output, not inside one.
  const std::string after = late.substr(reset + 2);
  ASSERT_TRUE(full.ends_with(after));
  ASSERT_LT(after.size(), full.size());
  EXPECT_EQ(full[full.size() - after.size() - 1], '\n') << "starts inside a line: " << after.substr(0, 16);
}

TEST(PtyFramesTest, OutputWaitingGoesOutInFramesUpToTheCap) {
  struct Case {
    std::vector<std::size_t> reads;  // sizes
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {{}, {}},
      {{4}, {1}},
      {{3, 3, 4}, {3}},      // exactly the cap
      {{3, 3, 5}, {2, 3}},   // one byte over
      {{12, 1, 1}, {1, 3}},  // a read over the cap goes alone
      {{1, 12, 1}, {1, 2, 3}},
      {{5, 5, 5, 5, 5}, {2, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<pty::Chunk> reads;
    for (std::size_t n : c.reads) reads.push_back(std::make_shared<const std::string>(n, 'x'));
    EXPECT_EQ(frame_ends(reads, 10), c.ends) << ::testing::PrintToString(c.reads);
  }
}

TEST_F(PtySocketTest, AProcessThatDoesNotReadFreezesNothingElse) {
  pty::PtyCommand cmd;
  cmd.program = "sleep";
  cmd.args = {"1000"};
  cmd.cwd = "/";
  auto stuck = sup_->spawn("terminal", cmd, std::nullopt);
  ASSERT_TRUE(stuck);
  procs_.push_back(*stuck);
  // More stuck writers than the server has threads: far more input than
  // the terminal's input queue holds, to a process that never reads it.
  std::vector<std::unique_ptr<WsClient>> writers;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(std::make_unique<WsClient>(modules_, url((*stuck)->id())));
    ASSERT_EQ(writers.back()->next().at("ev"), "open");
    writers.back()->send_binary(std::string(1 << 20, 'x'));
  }
  auto proc = probe("alive\r\n");
  WsClient c(modules_, url(proc->id()));
  ASSERT_EQ(c.next().at("ev"), "open");
  read_until(c, "alive");
  c.send_text("z");
  read_until(c, "got=7a\r\n");
}

TEST_F(PtySocketTest, NoSnapshotBeforeTheFirstOutput) {
  pty::PtyCommand cmd;
  cmd.program = "cat";
  cmd.cwd = "/";
  auto proc = sup_->spawn("terminal", cmd, std::nullopt);
  ASSERT_TRUE(proc);
  procs_.push_back(*proc);
  WsClient c(modules_, url((*proc)->id()));
  ASSERT_EQ(c.next().at("ev"), "open");
  c.send_text("xyz\r");
  // The terminal may hand its echo over in more than one read.
  std::string seen;
  while (seen.size() < 3) {
    auto frame = c.next();
    ASSERT_EQ(frame.at("ev"), "binary");
    seen += unhex(std::string(frame.at("hex").as_string()));
  }
  EXPECT_EQ(seen.substr(0, 3), "xyz");
}

TEST_F(PtySocketTest, UnknownProcessAndBadHandshakes) {
  WsClient c(modules_, url("01HZZZZZZZZZZZZZZZZZZZZZZZ"));
  auto ev = c.next();
  ASSERT_EQ(ev.at("ev"), "unexpected-response");
  EXPECT_EQ(ev.at("status"), 404);
  EXPECT_EQ(ev.at("body"), "");
  EXPECT_FALSE(ev.at("headers").as_object().contains("content-type"));

  // Without upgrade headers the handshake answers first, whatever the id.
  auto plain = server::testing::curl(
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/ws/pty/01HZZZZZZZZZZZZZZZZZZZZZZZ"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");

  WsClient bad(modules_, url("%FF"));
  auto refused = bad.next();
  ASSERT_EQ(refused.at("ev"), "unexpected-response");
  EXPECT_EQ(refused.at("status"), 400);
  EXPECT_EQ(refused.at("body"), "Invalid URL: Invalid UTF-8 in `id`");
}

}  // namespace
}  // namespace kelvo::api::pty_ws
