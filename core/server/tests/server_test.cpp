// The server against real clients: curl, and raw sockets where the bytes on
// the wire matter.
#include "core/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <future>

#include "core/log/capture.h"
#include "core/server/extract.h"
#include "core/server/tests/curl.h"
#include "core/server/tests/run_sync.h"
#include "testing/support/eventually.h"

namespace kelvo::server {
namespace {

using testing::curl;
using testing::LiveServer;
using testing::temp_file_of_size;

struct Empty {};

constexpr std::size_t kLimit = 1000;

// A document kept by its producer and answered from its own buffer.
// Large enough to have storage of its own (`PageAllocator`).
const std::shared_ptr<const PageString>& kept_document() {
  static const auto doc = std::make_shared<const PageString>(PageString(300000, 'k') + "end");
  return doc;
}

Service test_app() {
  Router<Empty> r;
  r.route("/kept", {{Method::Get,
                     [](Empty, Request&) -> boost::asio::awaitable<Response> {
                       co_return Response::json(200, kept_document());
                     },
                     std::nullopt}});
  r.route("/hello", {{Method::Get,
                      [](Empty, Request&) -> boost::asio::awaitable<Response> {
                        co_return Response::text(200, "hi");
                      },
                      std::nullopt}});
  r.route("/echo", {{Method::Post,
                     [](Empty, Request& req) -> boost::asio::awaitable<Response> {
                       auto body = co_await raw_body(req);
                       if (!body) co_return std::move(body).rejection();
                       co_return Response::text(200, std::to_string(body->size()));
                     },
                     std::nullopt}});
  // Refuses without reading the body, like the principal check.
  r.route("/guarded", {{Method::Post,
                        [](Empty, Request&) -> boost::asio::awaitable<Response> {
                          co_return Response::text(401, "no");
                        },
                        std::nullopt}});
  r.route("/throw", {{Method::Get,
                      [](Empty, Request&) -> boost::asio::awaitable<Response> {
                        throw std::runtime_error("handler bug");
                        co_return Response::empty(200);
                      },
                      std::nullopt}});
  r.route("/nothing", {{Method::Delete,
                        [](Empty, Request&) -> boost::asio::awaitable<Response> {
                          co_return Response::empty(204);
                        },
                        std::nullopt}});
  r.layer([](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    req.body_limit = kLimit;
    co_return co_await next(req);
  });
  return r.with_state(Empty{});
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : server_(test_app(), [this] {
          ServerOptions o;
          o.on_exception = [this](std::exception_ptr) { ++exceptions_; };
          return o;
        }()) {}

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  // Sends raw bytes on a new connection and reads until the server closes it.
  std::string raw_exchange(const std::string& bytes) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server_.port()});
    boost::asio::write(s, boost::asio::buffer(bytes));
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
    return out;
  }

  std::atomic<int> exceptions_{0};
  LiveServer server_;
};

TEST_F(ServerTest, HeadAnswersTheGetHeadersWithoutBody) {
  auto r = curl({"-I", url("/hello")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "2");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // curl -I prints the headers as its output; the wire shows the rest.
  std::string wire = raw_exchange("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wire.substr(wire.size() - 4), "\r\n\r\n") << wire;
  EXPECT_NE(wire.find("Content-Length: 2\r\n"), std::string::npos) << wire;

  auto none = curl({"-X", "DELETE", url("/nothing")});
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.has_header("content-length"));
  EXPECT_FALSE(none.has_header("content-type"));
}

TEST_F(ServerTest, SharedBodiesAreSentWholeAndLeftAsTheyWere) {
  const std::string doc(kept_document()->data(), kept_document()->size());
  const std::string get = raw_exchange("GET /kept HTTP/1.1\r\nHost: x\r\n\r\nGET /kept HTTP/1.1\r\nHost: x\r\n"
                                       "Connection: close\r\n\r\n");
  const std::string head = "Content-Length: " + std::to_string(doc.size()) + "\r\n";
  // Two answers on one connection, each the whole document.
  const std::size_t first = get.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(get.substr(0, first).find("content-type: application/json"), std::string::npos) << get.substr(0, first);
  EXPECT_NE(get.substr(0, first + 2).find(head), std::string::npos);
  EXPECT_EQ(get.compare(first + 4, doc.size(), doc), 0);
  const std::string second = get.substr(first + 4 + doc.size());
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second.substr(0, 100);
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), doc);

  std::string wire = raw_exchange("HEAD /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wire.substr(wire.size() - 4), "\r\n\r\n") << wire;
  EXPECT_NE(wire.find(head), std::string::npos) << wire;
  EXPECT_EQ(doc.substr(doc.size() - 3), "end");
  EXPECT_TRUE(kelvo::testing::eventually([&] { return kept_document().use_count() == 1; })) << "no answer keeps the buffer";
}

TEST_F(ServerTest, BodyLimitAppliesWhenTheHandlerReads) {
  for (std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    std::string file = temp_file_of_size(size);
    auto r = curl({"--data-binary", "@" + file, url("/echo")});
    std::remove(file.c_str());
    if (size <= kLimit) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, std::to_string(size));
    } else {
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
  }
  // Chunked bodies meet the same limit while they arrive.
  std::string file = temp_file_of_size(kLimit + 500);
  auto chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, url("/echo")});
  std::remove(file.c_str());
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheBodyIsWanted) {
  std::string file = temp_file_of_size(100);
  auto read = curl({"-H", "Expect: 100-continue", "--data-binary", "@" + file, url("/echo")});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "100");
  EXPECT_TRUE(read.saw_continue);

  auto refused = curl({"-H", "Expect: 100-continue", "--data-binary", "@" + file, url("/guarded")});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.saw_continue);
  std::remove(file.c_str());
}

TEST_F(ServerTest, RefusedUploadIsAnsweredWithoutTakingItsBody) {
  // 27 MB, beyond any body limit: the answer is the refusal, not 413, with
  // and without "Expect: 100-continue".
  std::string file = temp_file_of_size(27u << 20);
  for (bool expect : {true, false}) {
    SCOPED_TRACE(expect);
    std::vector<std::string> args = {"--data-binary", "@" + file, url("/guarded")};
    args.insert(args.begin(), {"-H", expect ? "Expect: 100-continue" : "Expect:"});
    auto r = curl(args);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "no");
  }
  std::remove(file.c_str());
  EXPECT_EQ(curl({url("/hello")}).body, "hi");
}

TEST_F(ServerTest, ExceptionEndsOnlyItsConnection) {
  log::Capture logs;
  auto r = curl({url("/throw")});
  EXPECT_EQ(r.exit_code, 52);  // empty reply from server
  EXPECT_EQ(exceptions_.load(), 1);
  auto logged = logs.with_message("request handler failed; connection closed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), "handler bug");
  EXPECT_EQ(curl({url("/hello")}).body, "hi");
}

TEST_F(ServerTest, KeepAliveSurvivesAnUnreadSmallBody) {
  std::string reply = raw_exchange(
      "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = reply.find("HTTP/1.1 401");
  auto second = reply.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << reply;
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_LT(first, second);
  EXPECT_EQ(reply.substr(reply.size() - 2), "hi");
}

TEST_F(ServerTest, PipelinedRequestsWithBodiesAreReadOneByOne) {
  // All in one write: each header and body is taken from what was read
  // with the ones before it, and no request takes the next one's bytes.
  std::string reply = raw_exchange(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> bodies;
  for (std::size_t at = 0; (at = reply.find("\r\n\r\n", at)) != std::string::npos;) {
    const std::size_t length_at = reply.rfind("Content-Length: ", at);
    ASSERT_NE(length_at, std::string::npos) << reply;
    const std::size_t length = std::stoul(reply.substr(length_at + 16));
    bodies.push_back(reply.substr(at + 4, length));
    at += 4 + length;
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"5", "7", "0", "hi"})) << reply;
}

TEST_F(ServerTest, ExtensionMethodsReachTheRouter) {
  // Matched path, method it does not take: 405 from method selection.
  auto r = curl({"-X", "PROPFIND", url("/hello")});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
}

TEST_F(ServerTest, Http10ClosesAfterTheAnswer) {
  std::string reply = raw_exchange("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 2), "hi");
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndAClose) {
  EXPECT_EQ(raw_exchange("NOT A REQUEST\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  std::string huge = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(huge).rfind("HTTP/1.1 431", 0), 0u);
}

// A request naming the server twice is refused whichever way the two
// fields are written; one Host field is served.
TEST_F(ServerTest, TwoHostFieldsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  } cases[] = {
      {"one", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      // (Each asks for a close, so that a request served by mistake ends
      // its connection too.)
      {"two alike", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"two apart", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nhost: y\r\n\r\n", "HTTP/1.1 400"},
      {"with a body",
       "POST /echo HTTP/1.1\r\nHOST: x\r\nHost: y\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = raw_exchange(c.request);
    EXPECT_EQ(reply.rfind(c.answer, 0), 0u) << reply;
  }
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndDrains) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server_.port()});
  // Make sure the server has taken the connection before stopping.
  boost::asio::write(idle, boost::asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
  boost::asio::streambuf buf;
  boost::asio::read_until(idle, buf, "hi");
  server_.stop_and_drain();
  EXPECT_EQ(server_.server().connection_count(), 0u);
  boost::system::error_code ec;
  char c;
  idle.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
}

// ---- Limits: time and memory a client may hold --------------------------

using namespace std::chrono_literals;

// Holds a request in its handler until the test lets it go.
struct Hold {
  boost::asio::io_context unused;  // the gate's default executor; handlers use their own
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate{unused.get_executor(), 1};
  std::promise<void> holding;

  void release() { gate.try_send(boost::system::error_code{}); }
  bool wait_until_holding() { return holding.get_future().wait_for(60s) == std::future_status::ready; }
};

// The test app, plus /hold: a POST reads its body, says so, then answers
// its size once released; a GET, with no body to read, answers more than
// a socket's buffers take at once, ending in "held".
Service held_app(Hold& hold) {
  Router<Empty> r;
  r.route("/hold", {{Method::Post,
                     [&hold](Empty, Request& req) -> boost::asio::awaitable<Response> {
                       auto body = co_await raw_body(req);
                       if (!body) co_return std::move(body).rejection();
                       hold.holding.set_value();
                       co_await hold.gate.async_receive(boost::asio::use_awaitable);
                       co_return Response::text(200, std::to_string(body->size()));
                     },
                     std::nullopt},
                    {Method::Get,
                     [&hold](Empty, Request&) -> boost::asio::awaitable<Response> {
                       hold.holding.set_value();
                       co_await hold.gate.async_receive(boost::asio::use_awaitable);
                       co_return Response::text(200, std::string(16 << 20, '.') + "held");
                     },
                     std::nullopt}});
  r.fallback([app = test_app()](Empty, Request& req) { return app(req); });
  return r.with_state(Empty{});
}

// A raw connection whose bytes the test chooses.
class Raw {
 public:
  explicit Raw(unsigned short port) { s_.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  void send(const std::string& bytes) {
    if (!bytes.empty()) boost::asio::write(s_, boost::asio::buffer(bytes));
  }
  // What the server sends up to and with `ending`.
  std::string until(const std::string& ending) {
    std::string out;
    boost::asio::read_until(s_, boost::asio::dynamic_buffer(out), ending);
    return out;
  }
  // Everything the server sends until it closes the connection; `closed`
  // stays false when it did not within the guard.
  std::string until_closed(bool& closed) {
    std::string out;
    closed = false;
    boost::asio::async_read(s_, boost::asio::dynamic_buffer(out),
                            [&](boost::system::error_code, std::size_t) { closed = true; });
    io_.restart();
    io_.run_for(60s);
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_{io_};
};

ServerOptions with_limits(std::chrono::milliseconds header, std::chrono::milliseconds body,
                          std::chrono::milliseconds idle) {
  ServerOptions o;
  o.header_timeout = header;
  o.body_timeout = body;
  o.idle_timeout = idle;
  return o;
}

TEST(ServerLimits, SilentAndSlowClientsAreClosedAfterTheirLimit) {
  constexpr std::chrono::milliseconds kShort = 200ms;
  constexpr std::chrono::milliseconds kLong = 1h;
  enum Limit { Header, Body, Idle };
  struct Case {
    const char* name;
    Limit limit;  // the one that is short; the others are long
    std::string sent;
    std::string reply_ends_with;  // "" when nothing is answered
  };
  const Case cases[] = {
      {"sends nothing", Header, "", ""},
      {"half a header", Header, "GET /hello HTTP/1.1\r\nHost: x\r\n", ""},
      {"half a body", Body, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", ""},
      // Refused without reading: the rest of the body is drained, within
      // the same limit.
      {"half an unread body", Body, "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
       "no"},
      {"idle after a kept-alive answer", Idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server(test_app(), with_limits(c.limit == Header ? kShort : kLong, c.limit == Body ? kShort : kLong,
                                              c.limit == Idle ? kShort : kLong));
    const auto start = std::chrono::steady_clock::now();
    Raw conn(server.port());
    conn.send(c.sent);
    bool closed = false;
    std::string reply = conn.until_closed(closed);
    ASSERT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShort);
    if (c.reply_ends_with.empty()) {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_TRUE(reply.ends_with(c.reply_ends_with)) << reply;
    }
    EXPECT_TRUE(kelvo::testing::eventually([&] { return server.server().connection_count() == 0; }));
  }
}

TEST(ServerLimits, NoLimitRunsWhileAHandlerWorks) {
  struct Case {
    const char* name;
    std::string before;  // answered first on the same connection
    std::string held;
    std::string reply_ends_with;
  };
  const Case cases[] = {
      {"the connection's first request, its body read", "",
       "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "3"},
      // Its header came after an idle wait, and no body read ends a limit.
      {"a kept-alive connection's next request, without a body", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold hold;
    LiveServer server(held_app(hold), with_limits(200ms, 200ms, 200ms));
    Raw working(server.port());
    if (!c.before.empty()) {
      working.send(c.before);
      ASSERT_TRUE(working.until("hi").ends_with("hi"));
    }
    working.send(c.held);
    ASSERT_TRUE(hold.wait_until_holding());
    // A silent connection, opened after the handler began, is closed: every
    // limit has passed since...
    Raw silent(server.port());
    bool closed = false;
    silent.until_closed(closed);
    ASSERT_TRUE(closed);
    // ...and the request at work still gets its answer.
    hold.release();
    std::string reply = working.until_closed(closed);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with(c.reply_ends_with)) << reply;
  }
}

TEST(ServerLimits, BodiesBufferedAtOnceStayWithinTheBudget) {
  Hold hold;
  ServerOptions options;
  options.body_budget = 1500;
  LiveServer server(held_app(hold), options);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Raw holder(server.port());
  holder.send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
              std::string(1000, 'x'));
  ASSERT_TRUE(hold.wait_until_holding());

  // 1,000 of 1,500 bytes are held.
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"more than is left", 600, false, 503},
      {"chunked, growing past what is left", 600, true, 503},
      {"what is left", 500, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = temp_file_of_size(c.size);
    std::vector<std::string> args = {"--data-binary", "@" + file, base + "/echo"};
    if (c.chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    auto r = curl(args);
    std::remove(file.c_str());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(r.body, "Failed to buffer the request body: too many bodies at once");
      EXPECT_EQ(r.header("retry-after"), "1");
    }
  }

  // Once the held request is answered, its bytes are free again.
  hold.release();
  bool closed = false;
  EXPECT_TRUE(holder.until_closed(closed).ends_with("1000"));
  ASSERT_TRUE(kelvo::testing::eventually([&] { return server.server().connection_count() == 0; }));
  std::string file = temp_file_of_size(1500);
  auto whole = curl({"--data-binary", "@" + file, base + "/echo"});
  std::remove(file.c_str());
  EXPECT_EQ(whole.status, 413);  // over the route's limit, not the budget
  file = temp_file_of_size(1000);
  auto again = curl({"--data-binary", "@" + file, base + "/echo"});
  std::remove(file.c_str());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "1000");
}

}  // namespace
}  // namespace kelvo::server
