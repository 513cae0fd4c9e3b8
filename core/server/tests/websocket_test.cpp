// WebSocket upgrades through the server, checked with the npm `ws` client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/server/server.h"
#include "core/server/tests/raw_ws.h"
#include "core/server/tests/run_sync.h"
#include "core/server/tests/ws_client.h"
#include "testing/support/eventually.h"

namespace kelvo::server {
namespace {

using testing::LiveServer;
using testing::WsClient;

struct NoState {};

// The `i`th frame of a burst: its number, then a filler whose length runs
// through the one-byte and two-byte length encodings.
std::string burst_frame(int i) { return std::to_string(i) + ":" + std::string(i % 300, 'a' + i % 26); }

// Echoes every message back, prefixed with its kind. "burst:N" sends N text
// frames back to back and then one binary frame gathered from parts; "bye"
// is answered with "bye" just before the task returns.
boost::asio::awaitable<void> echo(WebSocket ws) {
  for (;;) {
    auto m = co_await ws.receive();
    if (m.kind == WebSocket::Message::Kind::End) co_return;
    if (m.data == "bye") {
      co_await ws.send_text("bye");
      co_return;
    }
    if (m.data.starts_with("burst:")) {
      const int n = std::stoi(m.data.substr(6));
      for (int i = 0; i < n; ++i) {
        auto frame = burst_frame(i);
        if (!co_await ws.send_text(frame)) co_return;
      }
      const std::string_view parts[] = {"ga", "th", "", "ered"};
      if (!co_await ws.send_binary(std::span<const std::string_view>(parts))) co_return;
      continue;
    }
    bool ok = m.kind == WebSocket::Message::Kind::Text ? co_await ws.send_text("text:" + m.data)
                                                       : co_await ws.send_binary("bin:" + m.data);
    if (!ok) co_return;
  }
}

Service ws_app() {
  Router<NoState> r;
  r.route("/ws", {{Method::Get,
                   [](NoState, Request& req) -> boost::asio::awaitable<Response> {
                     if (auto rejected = check_websocket_handshake(req.method, req.headers)) {
                       co_return Response::text(static_cast<std::uint16_t>(rejected->status), rejected->text);
                     }
                     co_return Response::websocket(echo);
                   },
                   std::nullopt}});
  return r.with_state(NoState{});
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = testing::ws_client_modules();
  }
  std::string url() { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws"; }

  std::string modules_;
  LiveServer server_{ws_app()};
};

TEST_F(WebSocketTest, EchoesTextAndBinaryAndAnswersPings) {
  WsClient c(modules_, url());
  auto open = c.next();
  ASSERT_EQ(open.at("ev"), "open");
  EXPECT_FALSE(open.at("headers").as_object().contains("sec-websocket-protocol"));
  EXPECT_FALSE(open.at("headers").as_object().contains("sec-websocket-extensions"));

  c.send_text("hello");
  auto t = c.next();
  EXPECT_EQ(t.at("ev"), "text");
  EXPECT_EQ(t.at("data"), "text:hello");

  c.send_binary(std::string("\x00\x03\xff", 3));
  auto b = c.next();
  EXPECT_EQ(b.at("ev"), "binary");
  EXPECT_EQ(b.at("hex"), "62696e3a0003ff");  // "bin:" then the bytes

  c.ping();
  EXPECT_EQ(c.next().at("ev"), "pong");

  // A large message comes back whole, as one message.
  std::string big(300000, 'z');
  c.send_text(big);
  auto echoed = c.next();
  EXPECT_EQ(echoed.at("data").as_string().size(), big.size() + 5);
}

TEST_F(WebSocketTest, BackToBackSendsArriveWholeAndInOrderAmongPongsBeforeTheTaskEnds) {
  WsClient c(modules_, url());
  ASSERT_EQ(c.next().at("ev"), "open");
  constexpr int kFrames = 3000;
  c.ping();
  c.send_text("burst:" + std::to_string(kFrames));
  c.ping();
  c.send_text("bye");
  int texts = 0;
  int pongs = 0;
  bool gathered = false;
  for (;;) {
    auto ev = c.next();
    const auto kind = ev.at("ev").as_string();
    if (kind == "pong") {
      ++pongs;
    } else if (kind == "binary") {
      EXPECT_EQ(texts, kFrames);
      EXPECT_EQ(ev.at("hex"), "6761746865726564");  // "gathered"
      gathered = true;
    } else if (kind == "text" && texts < kFrames) {
      ASSERT_EQ(ev.at("data").as_string(), burst_frame(texts));
      ++texts;
    } else {
      // The frame sent just before the task returned still arrives.
      ASSERT_EQ(kind, "text") << ev;
      EXPECT_EQ(ev.at("data").as_string(), "bye");
      break;
    }
  }
  EXPECT_TRUE(gathered);
  EXPECT_EQ(pongs, 2);
  EXPECT_EQ(c.next().at("ev"), "close");
}

TEST_F(WebSocketTest, ShutdownSendsACloseFrameAndDrains) {
  WsClient a(modules_, url());
  WsClient b(modules_, url());
  ASSERT_EQ(a.next().at("ev"), "open");
  ASSERT_EQ(b.next().at("ev"), "open");
  server_.stop_and_drain();
  for (WsClient* c : {&a, &b}) {
    auto closed = c->next();
    EXPECT_EQ(closed.at("ev"), "close");
    EXPECT_EQ(closed.at("code"), 1001);
  }
  EXPECT_EQ(server_.server().connection_count(), 0u);
}

TEST_F(WebSocketTest, ClientCloseEndsTheTask) {
  {
    WsClient c(modules_, url());
    ASSERT_EQ(c.next().at("ev"), "open");
    c.close(1000);
    auto closed = c.next();
    EXPECT_EQ(closed.at("ev"), "close");
  }
  // The connection is gone once the task returned: stopping drains at once.
  server_.stop_and_drain();
}

// The kernel's count of what a client took follows its reads, not what the
// server tries to send: a client that reads nothing leaves bytes waiting
// and the count within what its buffer holds, each read moves it on, and
// once the connection has gone the counter says nothing (it never looks at
// a descriptor the process may have given to another connection since).
TEST(WebSocketSendCountTest, CountsWhatTheClientTakesAndNothingOnceGone) {
  constexpr std::size_t kFrame = 64 << 10;
  std::mutex m;
  std::condition_variable cv;
  SendCounter counter;
  Router<NoState> r;
  r.route("/flood", {{Method::Get,
                      [&](NoState, Request&) -> boost::asio::awaitable<Response> {
                        co_return Response::websocket([&](WebSocket ws) -> boost::asio::awaitable<void> {
                          {
                            std::lock_guard lock(m);
                            counter = ws.send_counter();
                          }
                          cv.notify_all();
                          const std::string frame(kFrame, 'x');
                          while (co_await ws.send_binary(frame)) {
                          }
                        });
                      },
                      std::nullopt}});
  LiveServer server(r.with_state(NoState{}));
  auto client = std::make_unique<testing::RawWsClient>(server.port(), "/flood", 64 << 10);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return static_cast<bool>(counter); });
  }
  ASSERT_TRUE(kelvo::testing::eventually([&] {
    const auto c = counter();
    return c && c->unacked > 0;
  })) << "bytes wait for a client that reads nothing";
  const auto still = counter();
  ASSERT_TRUE(still);
  EXPECT_LT(still->acked, std::uint64_t{1} << 20) << "what its small buffer holds, not what was sent";

  std::size_t read = 0;
  ASSERT_TRUE(kelvo::testing::eventually([&] {
    read += client->read_some(kFrame).size();
    const auto c = counter();
    return c && c->acked > still->acked;
  })) << "its reads move the count on";
  EXPECT_GT(read, 0u);

  client.reset();
  EXPECT_TRUE(kelvo::testing::eventually([&] { return !counter(); })) << "the connection is gone";
}

TEST(WebSocketHandshake, RejectionsInOrder) {
  struct Case {
    Method method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    const char* text;
  };
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  auto without = [&](const std::string& name) {
    auto h = good;
    std::erase_if(h, [&](const auto& f) { return f.first == name; });
    return h;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    auto h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  const Case cases[] = {
      {Method::Get, good, 0, ""},
      {Method::Head, good, 405, "Request method must be `GET`"},
      {Method::Get, {}, 400, "Connection header did not include 'upgrade'"},
      {Method::Get, with("Connection", "keep-alive"), 400, "Connection header did not include 'upgrade'"},
      {Method::Get, without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {Method::Get, with("Upgrade", "websocket2"), 400, "`Upgrade` header did not include 'websocket'"},
      {Method::Get, without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {Method::Get, with("Sec-WebSocket-Version", "8"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {Method::Get, without("Sec-WebSocket-Version"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto r = check_websocket_handshake(c.method, h);
    if (c.status == 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->text, c.text);
    }
  }
}

}  // namespace
}  // namespace kelvo::server
