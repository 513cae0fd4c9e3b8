#include "core/net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/net/http_status.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "testing/support/quiet_port.h"
#include "testing/support/scripted_http.h"

namespace kelvo::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;

// Takes one connection on an ephemeral loopback port, reads one request
// and writes `answer` as raw bytes; with no answer it waits until the
// client closes the connection.
class OneShotServer {
 public:
  OneShotServer(runtime::Runtime& rt, std::string answer)
      : acceptor_(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    runtime::spawn(rt, [this, answer = std::move(answer)]() -> awaitable<void> {
      try {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buf;
        co_await http::async_read(socket, buf, request_, asio::use_awaitable);
        if (!answer.empty()) {
          co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        } else {
          char byte;
          co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        }
      } catch (const std::exception&) {
        // The client went away: the test looks at what it got.
      }
      done_.set_value();
    });
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // The request, once the exchange is over.
  const http::request<http::string_body>& request() {
    done_.get_future().wait();
    return request_;
  }

 private:
  tcp::acceptor acceptor_;
  http::request<http::string_body> request_;
  std::promise<void> done_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
};

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheAnswer) {
  OneShotServer server(rt_, "HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
  HttpRequest req;
  req.method = "POST";
  req.host = "127.0.0.1";
  req.port = server.port();
  req.target = "/hooks/t?x=1";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto res = runtime::block_on(rt_, http_request(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201u);
  EXPECT_EQ(res->headers, (HttpHeaders{{"X-One", "1"}, {"Content-Length", "5"}}));
  EXPECT_EQ(res->body, "hello");
  const auto& got = server.request();
  EXPECT_EQ(got.method_string(), "POST");
  EXPECT_EQ(got.target(), "/hooks/t?x=1");
  EXPECT_EQ(got[http::field::host], "127.0.0.1:" + server.port());
  EXPECT_EQ(got[http::field::content_type], "application/json");
  EXPECT_EQ(got.body(), R"({"a":1})");
}

TEST_F(HttpClientTest, HeaderOnlyAnswerAndOwnHostHeader) {
  // The body never comes: a caller that wants only the status is not kept.
  OneShotServer server(rt_, "HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n");
  HttpRequest req;
  req.host = "127.0.0.1";
  req.port = server.port();
  req.headers = {{"Host", "kelvo.test"}};
  req.read_body = false;
  auto res = runtime::block_on(rt_, http_request(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 204u);
  EXPECT_EQ(server.request()[http::field::host], "kelvo.test");
}

TEST_F(HttpClientTest, FailuresNameTheirCause) {
  auto quiet = testing::quiet_port();
  ASSERT_TRUE(quiet);
  struct Case {
    std::optional<std::string> answer;  // nothing: no server at all
    std::string cause;
  };
  const Case cases[] = {
      {std::nullopt, "connection refused"},
      {"", "timed out"},  // the server reads the request and says nothing
      {"SSH-2.0-Other\r\n\r\n", "bad response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n", "bad response"},  // over the limit
  };
  for (const auto& c : cases) {
    std::optional<OneShotServer> server;
    if (c.answer) server.emplace(rt_, *c.answer);
    HttpRequest req;
    req.host = "127.0.0.1";
    req.port = server ? server->port() : std::to_string(*quiet);
    req.target = "/x";
    // Only the silent server is meant to reach the deadline.
    bool silent = c.answer && c.answer->empty();
    req.timeout = silent ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
    auto res = runtime::block_on(rt_, http_request(req));
    ASSERT_FALSE(res) << c.cause;
    EXPECT_EQ(res.error().cause(), c.cause);
    EXPECT_EQ(res.error().message(), "GET http://127.0.0.1:" + req.port + "/x: " + c.cause);
    if (server) server->request();  // the exchange is over before the server goes
  }
}

TEST_F(HttpClientTest, StatusThenBodyKeepsTheStatusWhenTheBodyFails) {
  using Kind = ::kelvo::testing::ScriptedAnswer::Kind;
  using ::kelvo::testing::ScriptedAnswer;
  struct Case {
    ScriptedAnswer answer;
    unsigned status;
    std::string body;
    std::optional<std::string> body_error;
  };
  auto not_found = ScriptedAnswer::of(Kind::HoldMidBody, "a body that is never read");
  not_found.status = 404;
  const Case cases[] = {
      {ScriptedAnswer::json(200, "whole"), 200, "whole", std::nullopt},
      {ScriptedAnswer::of(Kind::CloseMidBody, "cut in two"), 200, "", "bad response"},
      {ScriptedAnswer::of(Kind::HoldMidBody, "held in two"), 200, "", "timed out"},
      // Outside 200-299 the body is left unread: a stalled one costs nothing.
      {not_found, 404, "", std::nullopt},
  };
  ::kelvo::testing::ScriptedHttp server;
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.host = "127.0.0.1";
    req.port = std::to_string(server.port());
    req.target = "/t";
    req.status_then_body = true;
    // Only the held body is meant to reach the deadline, after the status
    // came. On a busy machine the deadline may pass before the status did,
    // and the whole request fails: then it is tried again with twice the time.
    const bool held = c.body_error == "timed out";
    Result<HttpResponse> res = Error("not sent");
    for (auto limit = std::chrono::milliseconds(held ? 300 : 60000);; limit *= 2) {
      server.push(c.answer);
      req.timeout = limit;
      res = runtime::block_on(rt_, http_request(req));
      if (held && !res && res.error().cause() == "timed out" && limit < std::chrono::minutes(1)) continue;
      break;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.answer.body;
    EXPECT_EQ(res->body, c.body) << c.answer.body;
    ASSERT_EQ(res->body_error.has_value(), c.body_error.has_value()) << c.answer.body;
    if (c.body_error) {
      EXPECT_EQ(res->body_error->cause(), *c.body_error);
      EXPECT_EQ(res->body_error->message(), "POST http://127.0.0.1:" + req.port + "/t: " + *c.body_error);
    }
  }
}

TEST(HttpStatusTest, StandardReasonPhrases) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // No registered phrase: the code alone.
  EXPECT_EQ(status_text(499), "499");
  EXPECT_EQ(status_text(520), "520");
}

}  // namespace
}  // namespace kelvo::net
