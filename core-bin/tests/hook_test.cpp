#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>

#include "core-bin/hook_command.h"
#include "core-bin/hook_forward.h"
#include "core-bin/tests/core_process.h"
#include "testing/support/scripted_http.h"

namespace kelvo::corebin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kelvo::testing::ScriptedAnswer;
using kelvo::testing::ScriptedHttp;
using runtime::awaitable;

// A core's hook endpoint answers 204; one that never answers holds the
// connection until the client gives up.
ScriptedHttp& answering(ScriptedHttp& server) {
  server.push(ScriptedAnswer::json(204, ""));
  return server;
}
ScriptedHttp& silent(ScriptedHttp& server) {
  server.push(ScriptedAnswer::of(ScriptedAnswer::Kind::HoldBeforeStatus));
  return server;
}

TEST(HookBodyTest, WrittenAnewWithSortedKeysOrEmptyObject) {
  struct Case {
    const char* payload;
    const char* body;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {R"( {"z": {"y": [ {"d": 1, "c": null} ], "x": true}} )", R"({"z":{"x":true,"y":[{"c":null,"d":1}]}})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
      {R"("just text")", R"("just text")"},
      {"[3, 2, 1]", "[3,2,1]"},
      {"not json", "{}"},
      {R"({"a": 1} trailing)", "{}"},
      {R"({"a": 1}{"b": 2})", "{}"},
      {"", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_body(c.payload), c.body) << c.payload;
}

TEST(HookCommandTest, QuotedExecutableOrTheVariableAsIs) {
  EXPECT_EQ(quoted_hook_command("/opt/Kelvo/kelvo-core"), "\"/opt/Kelvo/kelvo-core\" hook");
  EXPECT_EQ(quoted_hook_command("/tmp/a \"b\"/kelvo-core"), "\"/tmp/a \\\"b\\\"/kelvo-core\" hook");
  ::setenv("KELVO_HOOK_COMMAND", "custom --flag", 1);
  EXPECT_EQ(hook_command(), "custom --flag");
  ::unsetenv("KELVO_HOOK_COMMAND");
  // This test program's own path, quoted.
  auto own = hook_command();
  EXPECT_TRUE(own.starts_with("\"/")) << own;
  EXPECT_TRUE(own.ends_with("core_bin_test\" hook")) << own;
}

class HookTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
};

TEST_F(HookTest, PostsTheArgumentToTheUrlAsIs) {
  ScriptedHttp receiver;
  answering(receiver);
  testing::CoreProcess core(rt_, {"hook", R"({"b":1,"a":"x"})"},
                            {{"KELVO_HOOK_URL", receiver.url("/hooks/tok3n?x=1")}});
  EXPECT_EQ(core.wait().code, 0);
  ASSERT_TRUE(receiver.wait_requests(1));
  const auto req = receiver.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/hooks/tok3n?x=1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"a":"x","b":1})");
  EXPECT_EQ(core.rest_of_stdout() + core.stderr_text(), "");
}

TEST_F(HookTest, EmptyArgumentReadsStandardInput) {
  ScriptedHttp receiver;
  answering(receiver);
  auto cmd = testing::core_command({"hook", ""}, {{"KELVO_HOOK_URL", receiver.url("/hooks/t")}});
  cmd.stdin_mode = process::Stdin::piped;
  cmd.input = R"({"hook_event_name": "Stop", "session_id": "s"})";
  auto out = process::run_sync(cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
  ASSERT_TRUE(receiver.wait_requests(1));
  EXPECT_EQ(receiver.requests()[0].body, R"({"hook_event_name":"Stop","session_id":"s"})");
}

TEST_F(HookTest, WithoutUrlStandardInputIsNeverRead) {
  // Standard input stays open forever; the hook must not wait for it.
  auto cmd = testing::core_command({"hook"});
  cmd.stdin_mode = process::Stdin::piped;
  runtime::block_on(rt_, [&]() -> awaitable<void> {
    auto child = process::Child::spawn(cmd, co_await asio::this_coro::executor);
    EXPECT_TRUE(child);
    auto status = co_await child->wait();
    EXPECT_EQ(status.code, 0);
  }());
}

TEST_F(HookTest, EveryFailureEndsQuietlyWithSuccess) {
  // Nothing listens on a port just released; an https URL is not ours to
  // speak; a URL that is not one.
  std::uint16_t closed;
  {
    tcp::acceptor a(rt_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  for (std::string url : {"http://127.0.0.1:" + std::to_string(closed) + "/h", std::string("https://127.0.0.1:1/h"),
                          std::string("not a url")}) {
    auto out = process::run_sync(testing::core_command({"hook", "{}"}, {{"KELVO_HOOK_URL", url}}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 0) << url;
    EXPECT_EQ(out->out + out->err, "") << url;
  }
}

TEST_F(HookTest, ServerThatNeverAnswersIsGivenUpOn) {
  ScriptedHttp receiver;
  silent(receiver);
  ::setenv("KELVO_HOOK_URL", receiver.url("/hooks/slow").c_str(), 1);
  // The same code path as the subcommand, with a shorter limit: it returns.
  runtime::block_on(rt_, forward_hook(std::string("{}"), std::chrono::milliseconds(200)));
  ::unsetenv("KELVO_HOOK_URL");
  // What was sent before giving up arrived whole. (On a busy machine the
  // limit may pass before the request is out; then nothing arrives.)
  for (const auto& req : receiver.requests()) EXPECT_EQ(req.body, "{}");
}

TEST_F(HookTest, SubcommandGivesUpOnASilentServerAndSucceeds) {
  ScriptedHttp receiver;
  silent(receiver);
  auto out = process::run_sync(testing::core_command({"hook", "{}"}, {{"KELVO_HOOK_URL", receiver.url("/h")}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->out + out->err, "");
}

}  // namespace
}  // namespace kelvo::corebin
