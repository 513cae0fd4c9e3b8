#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core-bin/hook_command.h"
#include "core-bin/hook_forward.h"
#include "core-bin/tests/core_process.h"
#include "core/runtime/notify.h"
#include "core/runtime/operators.h"

namespace kelvo::corebin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using runtime::awaitable;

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

// A one-request HTTP receiver on a free loopback port. `received` fires
// once it is done waiting: with a whole request, or without one when the
// client gave up first or `stop_waiting` was called (a test never waits for
// a request that can no longer come).
class Receiver {
 public:
  explicit Receiver(runtime::Runtime& rt, bool answer = true)
      : acceptor_(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    runtime::spawn(rt, [this, answer]() -> awaitable<void> {
      using namespace runtime::operators;
      try {
        auto accepted = co_await (acceptor_.async_accept(asio::use_awaitable) || stop_.notified());
        if (auto* socket = std::get_if<0>(&accepted)) {
          boost::beast::flat_buffer buf;
          http::request<http::string_body> req;
          co_await http::async_read(*socket, buf, req, asio::use_awaitable);
          request_ = req;
          whole_ = true;
          received_.notify_one();
          if (!answer) {
            co_await never_.notified();  // holds the connection without answering
            co_return;
          }
          http::response<http::string_body> res{http::status::no_content, 11};
          co_await http::async_write(*socket, res, asio::use_awaitable);
          co_return;
        }
      } catch (const std::exception&) {
        // The client went away before its request was whole.
      }
      received_.notify_one();
    });
  }
  ~Receiver() { never_.notify_one(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Valid once `received` fired.
  bool got_request() const { return whole_; }
  const http::request<http::string_body>& request() const { return request_; }
  runtime::Notify& received() { return received_; }
  // Stops waiting for a connection that has not come yet.
  void stop_waiting() { stop_.notify_one(); }

 private:
  tcp::acceptor acceptor_;
  http::request<http::string_body> request_;
  bool whole_ = false;
  runtime::Notify received_;
  runtime::Notify stop_;
  runtime::Notify never_;
};

class HookTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
};

TEST_F(HookTest, PostsTheArgumentToTheUrlAsIs) {
  Receiver receiver(rt_);
  testing::CoreProcess core(rt_, {"hook", R"({"b":1,"a":"x"})"},
                            {{"KELVO_HOOK_URL", receiver.url("/hooks/tok3n?x=1")}});
  EXPECT_EQ(core.wait().code, 0);
  runtime::block_on(rt_, receiver.received().notified());
  const auto& req = receiver.request();
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(req.target(), "/hooks/tok3n?x=1");
  EXPECT_EQ(req[http::field::content_type], "application/json");
  EXPECT_EQ(req.body(), R"({"a":"x","b":1})");
  EXPECT_EQ(core.rest_of_stdout() + core.stderr_text(), "");
}

TEST_F(HookTest, EmptyArgumentReadsStandardInput) {
  Receiver receiver(rt_);
  auto cmd = testing::core_command({"hook", ""}, {{"KELVO_HOOK_URL", receiver.url("/hooks/t")}});
  cmd.stdin_mode = process::Stdin::piped;
  cmd.input = R"({"hook_event_name": "Stop", "session_id": "s"})";
  auto out = process::run_sync(cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
  runtime::block_on(rt_, receiver.received().notified());
  EXPECT_EQ(receiver.request().body(), R"({"hook_event_name":"Stop","session_id":"s"})");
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
  Receiver receiver(rt_, /*answer=*/false);
  ::setenv("KELVO_HOOK_URL", receiver.url("/hooks/slow").c_str(), 1);
  // The same code path as the subcommand, with a shorter limit: it returns.
  runtime::block_on(rt_, forward_hook(std::string("{}"), std::chrono::milliseconds(200)));
  ::unsetenv("KELVO_HOOK_URL");
  // What was sent before giving up arrived whole. (On a busy machine the
  // limit may pass before the request is out; then nothing arrives.)
  receiver.stop_waiting();
  runtime::block_on(rt_, receiver.received().notified());
  if (receiver.got_request()) {
    EXPECT_EQ(receiver.request().body(), "{}");
  }
}

TEST_F(HookTest, SubcommandGivesUpOnASilentServerAndSucceeds) {
  Receiver receiver(rt_, /*answer=*/false);
  auto out = process::run_sync(testing::core_command({"hook", "{}"}, {{"KELVO_HOOK_URL", receiver.url("/h")}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->out + out->err, "");
}

}  // namespace
}  // namespace kelvo::corebin
