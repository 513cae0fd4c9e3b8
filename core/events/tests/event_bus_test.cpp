#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/events/event_bus.h"
#include "core/runtime/task.h"
#include "json/codec.h"

namespace kelvo::events {
namespace {

types::Event log_event(int n) { return types::LogEvent{"info", "event " + std::to_string(n)}; }

std::vector<std::uint64_t> seqs(const std::vector<Replayed>& envs) {
  std::vector<std::uint64_t> out;
  for (const auto& e : envs) out.push_back(e.seq());
  return out;
}

TEST(EventBusTest, NumbersFromOneAndStampsWithTheTime) {
  EventBus bus;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(bus.publish(log_event(1)), 1u);
  EXPECT_EQ(bus.publish(log_event(2)), 2u);
  auto sub = bus.subscribe_since(0);
  ASSERT_EQ(sub.replay.size(), 2u);
  ASSERT_NE(sub.replay[0].whole(), nullptr);
  EXPECT_GE(sub.replay[0].whole()->ts, before);
  EXPECT_EQ(std::get<types::LogEvent>(sub.replay[1].whole()->event).message, "event 2");
}

TEST(EventBusTest, ReplayAndGapFollowWhatIsStillHeld) {
  EventBus bus;
  // New bus: nothing missed yet, whatever the client says.
  EXPECT_FALSE(bus.subscribe_since(0).gap);
  EXPECT_TRUE(bus.subscribe_since(0).replay.empty());
  EXPECT_FALSE(bus.subscribe_since(5).gap);
  EXPECT_EQ(bus.subscribe_since(5).next_seq, 1u);

  bus.publish(log_event(1));
  EXPECT_EQ(seqs(bus.subscribe_since(0).replay), std::vector<std::uint64_t>{1});

  for (int i = 2; i <= 2049; ++i) bus.publish(log_event(i));
  struct Case {
    std::optional<std::uint64_t> since;
    bool gap;
    std::size_t replayed;
    std::uint64_t first;
  };
  const Case cases[] = {
      {std::nullopt, false, 0, 0},  // no `since`: nothing, whatever is held
      {0, true, 0, 0},              // number 1 is gone
      {1, false, 2048, 2},
      {2000, false, 49, 2001},
      {2049, false, 0, 0},
      {999999, false, 0, 0},  // from an earlier run of the core
  };
  for (const auto& c : cases) {
    auto sub = bus.subscribe_since(c.since);
    EXPECT_EQ(sub.gap, c.gap) << c.since.value_or(-1);
    EXPECT_EQ(sub.replay.size(), c.replayed) << c.since.value_or(-1);
    // Told with every subscription, so that a `since` this run never gave
    // can be recognised at once.
    EXPECT_EQ(sub.next_seq, 2050u);
    if (!sub.replay.empty()) {
      EXPECT_EQ(sub.replay.front().seq(), c.first);
      EXPECT_EQ(sub.replay.back().seq(), 2049u);
    }
  }
}

TEST(EventBusTest, ReceiverSeesOnlyWhatFollowsTheSubscription) {
  EventBus bus;
  bus.publish(log_event(1));
  auto sub = bus.subscribe_since(std::nullopt);
  EXPECT_EQ(sub.receiver.try_recv().index(), 3u);  // empty
  bus.publish(log_event(2));
  auto r = sub.receiver.try_recv();
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r)->seq, 2u);
}

TEST(EventBusTest, AttentionReceiverGetsAttentionAlone) {
  EventBus bus;
  types::SessionAttentionEvent attention;
  attention.session_id = "s1";
  attention.kind = types::AttentionKind::finished;
  bus.publish(attention);  // before the subscription
  auto sub = bus.subscribe_attention();
  EXPECT_TRUE(sub.replay.empty());
  EXPECT_EQ(sub.next_seq, 2u);
  bus.publish(log_event(2));
  attention.session_id = "s3";
  bus.publish(attention);
  bus.publish(log_event(4));
  auto r = sub.receiver.try_recv();
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r)->seq, 3u);
  EXPECT_EQ(std::get<types::SessionAttentionEvent>(std::get<0>(r)->event).session_id, "s3");
  EXPECT_EQ(sub.receiver.try_recv().index(), 3u);  // empty: the log events never came
}

TEST(EventBusTest, SlowReceiverLearnsHowManyItMissed) {
  EventBus bus;
  auto sub = bus.subscribe_since(std::nullopt);
  for (int i = 1; i <= 1030; ++i) bus.publish(log_event(i));
  auto r = sub.receiver.try_recv();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<runtime::Lagged>(r).missed, 6u);
  EXPECT_EQ(std::get<0>(sub.receiver.try_recv())->seq, 7u);
}

// Subscriptions taken while other threads publish: the replay runs from
// `since` + 1 without holes, and the live envelopes follow it without a
// hole or a repeat, never one already replayed nor one past a hole.
//
// Each round's publishers stop after a burst far smaller than the replay
// ring and the receiver's capacity, so however the machine schedules the
// threads, no round can end in a gap or a lag and every round checks its
// boundary.
TEST(EventBusTest, NothingLostOrDoubledBetweenReplayAndLive) {
  EventBus bus;
  constexpr int kPublishers = 2;
  constexpr int kBurst = 100;
  static_assert(kPublishers * kBurst + 16 < EventBus::kChannelCapacity);
  for (int round = 0; round < 500; ++round) {
    std::uint64_t mine = bus.publish(log_event(-1));
    std::uint64_t since = mine - std::min<std::uint64_t>(mine, round % 11);
    std::atomic<int> started{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < kPublishers; ++t) {
      publishers.emplace_back([&bus, &started, t] {
        started.fetch_add(1);
        for (int i = 0; i < kBurst; ++i) bus.publish(log_event(t));
      });
    }
    // Subscribe while the bursts are (most likely) under way.
    while (started.load() < kPublishers) std::this_thread::yield();
    auto sub = bus.subscribe_since(since);
    for (auto& t : publishers) t.join();
    const std::uint64_t last = bus.publish(log_event(-2));

    ASSERT_FALSE(sub.gap);
    for (std::size_t i = 0; i < sub.replay.size(); ++i) ASSERT_EQ(sub.replay[i].seq(), since + 1 + i);
    std::uint64_t expected = sub.replay.empty() ? since + 1 : sub.replay.back().seq() + 1;
    for (;;) {
      auto r = sub.receiver.try_recv();
      ASSERT_EQ(r.index(), 0u) << "round " << round << ": a live envelope, up to the last one published";
      ASSERT_EQ(std::get<0>(r)->seq, expected);
      if (expected == last) break;
      ++expected;
    }
  }
}

// Each envelope's text is exactly the envelope's own JSON, also when the
// same thread wrote a longer or a huge envelope just before it; and it is
// written once, whichever of several threads asks first.
TEST(EventBusTest, EnvelopeTextIsWrittenOnceAndExactly) {
  EventBus bus;
  bus.publish(types::LogEvent{"info", std::string(3 << 20, 'x')});
  bus.publish(types::LogEvent{"info", "short"});
  bus.publish(types::LogEvent{"info", std::string(5000, 'y') + "\"\n"});
  bus.publish(types::LogEvent{"info", "shorter"});
  for (const auto& held : bus.subscribe_since(0).replay) {
    EXPECT_EQ(held.json(), json::to_string(static_cast<const types::EventEnvelope&>(*held.whole())));
  }

  const std::uint64_t seq = bus.publish(types::LogEvent{"info", "asked by many"});
  auto live = bus.subscribe_since(seq - 1);
  const Published* env = live.replay.at(0).whole();
  ASSERT_NE(env, nullptr);
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, &env] { s = &env->json(); });
  for (auto& t : threads) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], json::to_string(static_cast<const types::EventEnvelope&>(*env)));
}

// A session record as a running session publishes it, every field set.
types::Session full_session(std::string prompt) {
  types::Session s;
  s.id = "01J8ZQ4M6YVD3F5N2B7C9K1T0R";
  s.project_id = "01J8ZQ3X2W1V0U9T8S7R6Q5P4N";
  s.title = "Fix the \"flaky\" test\n(naïve — 検査)";
  s.prompt = std::move(prompt);
  s.agent = "shell";
  s.model = "a-model";
  s.branch = "kelvo/fix-the-flaky-test";
  s.base_ref = "main";
  s.worktree_path = "/home/user/.local/share/kelvo/worktrees/repo-5P4N/fix-the-flaky-test";
  s.status = types::SessionStatus::waiting_for_input;
  s.ports = {41000, 41001, 65535};
  s.last_error = "exit \x01 status 2";
  s.unread = true;
  s.processes = {{"01J8ZQ5A", "agent", types::ProcessStatus::running, std::nullopt},
                 {"01J8ZQ5B", "run:web", types::ProcessStatus::exited, -9}};
  s.services = {{"web", "npm run dev", "http://localhost:41000/", types::ServiceStatus::running, "01J8ZQ5B", 0}};
  s.setup_status = types::SetupStatus::done;
  s.pr_url = "https://example.invalid/pr/7";
  s.mode = types::SessionMode::chat;
  s.permission_mode = "acceptEdits";
  s.team_id = "01J8ZQ6T";
  s.role = "developer";
  s.effort = "high";
  s.card_id = "01J8ZQ7C";
  s.teammate_id = "01J8ZQ8M";
  s.kind = "team";
  s.created_at = 1797253977545;
  s.updated_at = 1797253982108;
  return s;
}

// Events holding a whole record are kept in the replay as their text only;
// replayed, each gives the very bytes its live envelope gave, whatever the
// record holds (a long text, escapes, other scripts, an empty record) and
// whichever thread published it.
TEST(EventBusTest, RecordsReplayTheBytesSentLive) {
  std::string varied;
  for (int i = 0; varied.size() < 40000; ++i) varied += std::to_string(i * 7919) + (i % 3 ? " step " : "\t\u00e9 ");
  const std::vector<std::pair<std::string, types::Event>> cases{
      {"full session", types::SessionUpdatedEvent{full_session("make the test pass")}},
      {"long prompt", types::SessionUpdatedEvent{full_session(varied)}},
      {"empty session", types::SessionUpdatedEvent{}},
      {"team", types::TeamUpdatedEvent{types::Team{"01T", "01P", "Team", "Ship it", "pair",
                                                   {{"lead", "lead", "Lead", "01J8ZQ4M", 2}},
                                                   {{1, "lead", "you", "Plan", "active", 5, 6}},
                                                   1797253977545}}},
      {"log", types::LogEvent{"info", "not a record"}},
  };
  EventBus bus;
  auto sub = bus.subscribe_since(std::nullopt);
  // The first case from another thread: a record's text is written by its publisher.
  std::thread([&] { bus.publish(cases[0].second); }).join();
  for (std::size_t i = 1; i < cases.size(); ++i) bus.publish(cases[i].second);
  const auto replay = bus.subscribe_since(0).replay;
  ASSERT_EQ(replay.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto live = sub.receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<SharedEnvelope>(live)) << cases[i].first;
    const SharedEnvelope& env = std::get<SharedEnvelope>(live);
    EXPECT_EQ(env->json(), json::to_string(static_cast<const types::EventEnvelope&>(*env))) << cases[i].first;
    EXPECT_EQ(replay[i].seq(), env->seq) << cases[i].first;
    EXPECT_EQ(replay[i].json(), env->json()) << cases[i].first;
    EXPECT_EQ(replay[i].whole() == nullptr, i + 1 < cases.size()) << cases[i].first;
  }
}

// A replay read while records are published gives each one
// whole, with its own number and record.
TEST(EventBusTest, ReplayReadWhilePublishingShowsEveryRecordWhole) {
  EventBus bus;
  constexpr int kCount = 400;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 1; i <= kCount; ++i) {
      bus.publish(types::SessionUpdatedEvent{full_session("prompt " + std::to_string(i))});
    }
    done = true;
  });
  bool finished = false;
  bool whole = true;
  while (!finished && whole) {
    finished = done.load();
    for (const auto& e : bus.subscribe_since(0).replay) {
      const std::string text = e.json();
      const std::string n = std::to_string(e.seq());
      whole = text.starts_with("{\"seq\":" + n + ",") &&
              text.find("\"prompt\":\"prompt " + n + "\"") != std::string::npos && text.ends_with("}}}");
      if (!whole) {
        ADD_FAILURE() << e.json();
        break;
      }
    }
  }
  publisher.join();
  for (const auto& e : bus.subscribe_since(0).replay) EXPECT_EQ(e.whole(), nullptr);
}

}  // namespace
}  // namespace kelvo::events
