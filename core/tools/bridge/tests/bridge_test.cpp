// The bridge in this process, with a short tool-call limit: a core that
// gives no status, or stops in the middle of its answer, costs one limit
// and the bridge goes on with the next call.
#include "core/tools/bridge/bridge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "testing/support/scripted_http.h"

namespace kelvo::mcp {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedHttp;

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The answer line of tool call `id` with `text`.
std::string answer(int id, const std::string& text, bool error) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
         R"(","type":"text"}],"isError":)" + (error ? "true" : "false") + "}}\n";
}

TEST(BridgeTest, TimeLimitEndsACallWithoutStatusOrWholeBody) {
  const std::string lines =
      R"({"id":1,"method":"tools/call","params":{"name":"a"}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"b"}})"
      "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"c"}})"
      "\n";
  const std::string unreachable = "Kelvo is not reachable: timed out";
  const std::string expected =
      answer(1, unreachable, true) + answer(2, "timed out", true) + answer(3, "after", false);
  // Only the first two calls are meant to reach the limit, the second once
  // its status came. On a busy machine the limit may pass before the
  // second's status or the third's answer did: then all is tried again
  // with twice the time.
  const std::string late_second = answer(1, unreachable, true) + answer(2, unreachable, true);
  const std::string late_third = answer(3, unreachable, true);
  std::string printed;
  for (auto limit = std::chrono::milliseconds(300);; limit *= 2) {
    SCOPED_TRACE(limit.count());
    runtime::Runtime rt{runtime::Runtime::Options{.io_threads = 2}};
    ScriptedHttp core;
    core.push(ScriptedAnswer::of(ScriptedAnswer::Kind::HoldBeforeStatus));
    core.push(ScriptedAnswer::of(ScriptedAnswer::Kind::HoldMidBody));
    core.push(ScriptedAnswer::json(200, R"({"text":"after"})"));
    ::setenv("KELVO_HOOK_URL", core.url("/hooks/t").c_str(), 1);

    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(in[1]);

    auto result = runtime::block_on(rt, serve_mcp_stdio(in[0], out[1], limit));
    ::unsetenv("KELVO_HOOK_URL");
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_TRUE(result) << result.error().message();
    printed = drain(out[0]);
    ::close(out[0]);
    EXPECT_EQ(core.requests().size(), 3u);
    const bool late = printed != expected && limit < std::chrono::minutes(1) &&
                      (printed.starts_with(late_second) ||
                       (printed.starts_with(answer(1, unreachable, true) + answer(2, "timed out", true)) &&
                        printed.ends_with(late_third)));
    if (!late) break;
  }
  EXPECT_EQ(printed, expected);
}

TEST(BridgeTest, AReaderThatLeftEndsTheBridgeWithTheWriteFailure) {
  // As the program does: a closed pipe is an error to report, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  runtime::Runtime rt{runtime::Runtime::Options{.io_threads = 1}};
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const std::string line = R"({"id":1,"method":"ping"})" "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  auto result = runtime::block_on(rt, serve_mcp_stdio(in[0], out[1], std::chrono::seconds(5)));
  // The descriptors are handed back in blocking mode, as they came.
  EXPECT_EQ(::fcntl(in[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(out[1], F_GETFL) & O_NONBLOCK, 0);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().top(), "cannot write standard output");
}

}  // namespace
}  // namespace kelvo::mcp
