// The event WebSocket against the real event bus, checked with the npm `ws`
// client and curl.
#include "core/api/events_ws/socket.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/server/router.h"
#include "core/server/tests/curl.h"
#include "core/server/tests/run_sync.h"
#include "core/server/tests/ws_client.h"

namespace kelvo::api::events_ws {
namespace {

using server::testing::LiveServer;
using server::testing::WsClient;

server::Service app(std::shared_ptr<events::EventBus> bus) {
  server::Router<std::shared_ptr<events::EventBus>> r;
  r.route("/ws/events", {{server::Method::Get,
                          [](std::shared_ptr<events::EventBus> b,
                             server::Request& req) -> boost::asio::awaitable<server::Response> {
                            co_return upgrade(req, b, types::HelloEvent{"01HOSTHOSTHOSTHOSTHOSTHOST", "0.2.4"});
                          },
                          std::nullopt}});
  return r.with_state(std::move(bus));
}

// One received envelope.
struct Frame {
  std::uint64_t seq;
  std::string type;
  boost::json::object all;
};

class EventsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = server::testing::ws_client_modules();
  }

  std::string url(const std::string& query = "") {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/events" + query;
  }

  std::uint64_t publish(std::string message) { return bus_->publish(types::LogEvent{"info", std::move(message)}); }

  static Frame frame(WsClient& c) {
    auto ev = c.next();
    EXPECT_EQ(ev.at("ev"), "text") << boost::json::serialize(ev);
    if (ev.at("ev") != "text") return Frame{0, "(" + std::string(ev.at("ev").as_string()) + ")", {}};
    auto obj = boost::json::parse(ev.at("data").as_string()).as_object();
    return Frame{obj.at("seq").to_number<std::uint64_t>(), std::string(obj.at("type").as_string()), obj};
  }

  std::unique_ptr<WsClient> connect(const std::string& query = "") {
    auto c = std::make_unique<WsClient>(modules_, url(query));
    EXPECT_EQ(c->next().at("ev"), "open");
    auto hello = frame(*c);
    EXPECT_EQ(hello.type, "hello");
    EXPECT_EQ(hello.seq, 0u);
    return c;
  }

  std::string modules_;
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
  LiveServer server_{app(bus_)};
};

TEST_F(EventsSocketTest, HelloThenLiveEnvelopesAsCompactFrames) {
  for (int i = 0; i < 3000; ++i) publish("before");
  WsClient c(modules_, url());
  ASSERT_EQ(c.next().at("ev"), "open");
  auto hello = c.next();
  std::string hello_text(hello.at("data").as_string());
  EXPECT_EQ(hello_text.substr(0, 14), R"({"seq":0,"ts":)");
  auto h = boost::json::parse(hello_text).as_object();
  EXPECT_EQ(boost::json::serialize(h.at("data")), R"({"host_id":"01HOSTHOSTHOSTHOSTHOSTHOST","version":"0.2.4"})");

  // Without `since`: no replay and no resync, however much happened before.
  auto seq = publish("live");
  auto f = c.next();
  std::string text(f.at("data").as_string());
  auto obj = boost::json::parse(text).as_object();
  std::string want = R"({"seq":)" + std::to_string(seq) + R"(,"ts":)" + std::to_string(obj.at("ts").as_int64()) +
                     R"(,"type":"log","data":{"level":"info","message":"live"}})";
  EXPECT_EQ(text, want);
}

TEST_F(EventsSocketTest, ReplayAfterSinceWhileRetained) {
  for (int i = 1; i <= 5; ++i) publish("e" + std::to_string(i));
  auto c = connect("?since=0");
  for (std::uint64_t s = 1; s <= 5; ++s) EXPECT_EQ(frame(*c).seq, s);
  // Percent-encoded plus is a sign; other names and cases are ignored.
  auto d = connect("?since=%2B3&Since=1&other=x");
  EXPECT_EQ(frame(*d).seq, 4u);
  EXPECT_EQ(frame(*d).seq, 5u);
  auto next = publish("e6");
  EXPECT_EQ(frame(*c).seq, next);
  EXPECT_EQ(frame(*d).seq, next);
}

// A replayed envelope is the frame a live client got, byte for byte, also
// for an event holding a whole session record (kept as text alone for the
// replay).
TEST_F(EventsSocketTest, ReplayedFramesAreTheLiveFrames) {
  auto live = connect();
  types::Session session;
  session.id = "01J8ZQ4M6YVD3F5N2B7C9K1T0R";
  session.title = "A \"quoted\" title — ünïcode";
  session.worktree_path = "/home/user/worktrees/repo/a-quoted-title";
  session.ports = {41000, 41001};
  session.processes = {{"01J8ZQ5A", "agent", types::ProcessStatus::running, std::nullopt}};
  session.last_error = "line\nbreak";
  bus_->publish(types::SessionUpdatedEvent{session});
  publish("between");
  session.status = types::SessionStatus::idle;
  bus_->publish(types::SessionUpdatedEvent{session});
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    auto ev = live->next();
    ASSERT_EQ(ev.at("ev"), "text");
    sent.emplace_back(ev.at("data").as_string());
  }
  EXPECT_NE(sent[0].find(R"("type":"session_updated","data":{"session":{"id":"01J8ZQ4M6YVD3F5N2B7C9K1T0R")"),
            std::string::npos);
  auto again = connect("?since=0");
  for (const auto& text : sent) {
    auto ev = again->next();
    ASSERT_EQ(ev.at("ev"), "text");
    EXPECT_EQ(std::string(ev.at("data").as_string()), text);
  }
}

TEST_F(EventsSocketTest, ResyncWhenNoLongerRetained) {
  for (int i = 0; i < 2049; ++i) publish("old");  // seq 1 has been dropped
  auto c = connect("?since=0");
  EXPECT_EQ(frame(*c).type, "resync");
  auto next = publish("new");
  auto f = frame(*c);
  EXPECT_EQ(f.seq, next);
  EXPECT_EQ(f.type, "log");
}

TEST_F(EventsSocketTest, SinceAtTheNewestWaitsForTheNextEvent) {
  publish("a");
  auto newest = publish("b");
  auto c = connect("?since=" + std::to_string(newest));
  auto next = publish("c");
  // The first frame after hello is the new event: nothing came before it.
  EXPECT_EQ(frame(*c).seq, next);
}

TEST_F(EventsSocketTest, SinceFromAnEarlierRunResyncsAndThenFollowsThisRun) {
  publish("a");
  // Told at connect, on a bus where nothing else happens.
  auto c = connect("?since=500");
  EXPECT_EQ(frame(*c).type, "resync");
  // The next number of this run is stale too: it was never given.
  auto e = connect("?since=2");
  EXPECT_EQ(frame(*e).type, "resync");
  auto first = publish("b");
  EXPECT_EQ(frame(*c).seq, first);
  EXPECT_EQ(frame(*e).seq, first);
  auto second = publish("c");
  EXPECT_EQ(frame(*c).seq, second);

  // The largest value wraps: resync at once, then every live envelope.
  auto d = connect("?since=18446744073709551615");
  EXPECT_EQ(frame(*d).type, "resync");
  auto third = publish("d");
  EXPECT_EQ(frame(*d).seq, third);
  EXPECT_EQ(frame(*c).seq, third);
}

TEST_F(EventsSocketTest, QueryAndHandshakeRejections) {
  struct Case {
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"?since=+5", "Failed to deserialize query string: since: invalid digit found in string"},
      {"?since=", "Failed to deserialize query string: since: cannot parse integer from empty string"},
      {"?since", "Failed to deserialize query string: since: cannot parse integer from empty string"},
      {"?since=-1", "Failed to deserialize query string: since: invalid digit found in string"},
      {"?since=18446744073709551616", "Failed to deserialize query string: since: number too large to fit in target type"},
      {"?since=5&since=5", "Failed to deserialize query string: duplicate field `since`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    WsClient ws(modules_, url(c.query));
    auto ev = ws.next();
    ASSERT_EQ(ev.at("ev"), "unexpected-response");
    EXPECT_EQ(ev.at("status"), 400);
    EXPECT_EQ(ev.at("body"), c.body);
    EXPECT_EQ(ev.at("headers").at("content-type"), "text/plain; charset=utf-8");
  }
  // A plain GET is answered by the handshake check, whatever its query.
  auto plain = server::testing::curl({"http://127.0.0.1:" + std::to_string(server_.port()) + "/ws/events?since=x"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
}

TEST_F(EventsSocketTest, ClientFramesAreIgnoredAndConnectionsIndependent) {
  auto a = connect();
  auto b = connect();
  a->send_text("hello?");
  a->send_binary("\x01\x02");
  a->ping();
  EXPECT_EQ(a->next().at("ev"), "pong");
  auto seq = publish("both");
  EXPECT_EQ(frame(*a).seq, seq);
  EXPECT_EQ(frame(*b).seq, seq);
}

TEST_F(EventsSocketTest, ABurstReachesAReadingClientWholeAndInOrder) {
  auto c = connect();
  // Published at once, far faster than one write to the client takes.
  const std::string message(700, 'm');
  std::uint64_t first = 0;
  for (int i = 0; i < 1000; ++i) {
    auto seq = publish(message);
    if (i == 0) first = seq;
  }
  for (std::uint64_t seq = first; seq < first + 1000; ++seq) {
    auto f = frame(*c);
    ASSERT_EQ(f.type, "log");  // never a resync
    ASSERT_EQ(f.seq, seq);
    ASSERT_EQ(f.all.at("data").at("message").as_string(), message);
  }
}

TEST_F(EventsSocketTest, AClientThatStopsReadingDoesNotHoldBackAnother) {
  auto stalled = connect();
  auto reading = connect();
  stalled->pause();
  // In all far more than the stalled client's socket, its outgoing buffer
  // and the channel hold; each batch within what the channel holds.
  const std::string big(16384, 'x');
  std::uint64_t last = 0;
  for (int batch = 0; batch < 3; ++batch) {
    std::uint64_t first = 0;
    for (int i = 0; i < 1000; ++i) {
      last = publish(big);
      if (i == 0) first = last;
    }
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      auto f = frame(*reading);
      ASSERT_EQ(f.type, "log");
      ASSERT_EQ(f.seq, seq);
    }
  }
  // The stalled client was skipped ahead, not waited for.
  stalled->resume();
  bool resynced = false;
  for (;;) {
    auto f = frame(*stalled);
    if (f.type == "resync") {
      resynced = true;
      continue;
    }
    ASSERT_EQ(f.type, "log");
    if (f.seq == last) break;
  }
  EXPECT_TRUE(resynced);
}

TEST_F(EventsSocketTest, AClientThatFallsBehindGetsResyncAndGoesOn) {
  auto c = connect();
  c->pause();
  // Far more than the socket buffers and the channel's 1024 envelopes hold.
  const std::string big(16384, 'x');
  std::uint64_t last = 0;
  for (int i = 0; i < 3000; ++i) last = publish(big);
  c->resume();
  bool resynced = false;
  std::uint64_t prev = 0;
  for (;;) {
    auto f = frame(*c);
    if (f.type == "resync") {
      resynced = true;
      continue;
    }
    ASSERT_EQ(f.type, "log");
    EXPECT_GT(f.seq, prev);  // in order, never twice
    prev = f.seq;
    if (f.seq == last) break;
  }
  EXPECT_TRUE(resynced);
}

}  // namespace
}  // namespace kelvo::api::events_ws
