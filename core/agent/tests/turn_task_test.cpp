// The turn's task: it runs while it has messages or a deadline, and a turn
// with neither holds none; the next message, of any kind, starts it again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/turn_task.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using sessions::Signal;

// A turn in a group of its own, with what its task applied and wrote.
class TurnTaskTest : public ::testing::Test {
 public:
  struct Record {
    std::mutex mu;
    std::vector<TurnAction> actions;  // guarded by mu
    std::vector<std::string> keys;    // guarded by mu
  };

  std::shared_ptr<Turn> start(TurnTraits traits) {
    Turn::Io io;
    io.apply = [seen = seen_](const std::vector<TurnAction>& actions) {
      std::lock_guard lock(seen->mu);
      seen->actions.insert(seen->actions.end(), actions.begin(), actions.end());
    };
    io.write = [seen = seen_](std::string keys, bool) -> Result<void> {
      std::lock_guard lock(seen->mu);
      seen->keys.push_back(std::move(keys));
      return ok();
    };
    // A fresh look, as the screen gives one: a prompt drawn.
    auto self = std::make_shared<std::weak_ptr<Turn>>();
    io.look_now = [self] {
      if (auto turn = self->lock()) {
        turn->looked(program_input::Look{adapters::ScreenReading{}, false, TurnClock::now()}, false, false, false);
      }
    };
    TypingKeys keys;
    keys.submit = "\r";
    auto turn = Turn::start(group_, std::move(traits), ProgramQuirks{}, std::move(keys), std::move(io));
    *self = turn;
    return turn;
  }

  // Runs `request` on the runtime and gives its result, or nothing when it
  // has not ended within a generous guard: a task that never ends fails the
  // test instead of hanging the suite (the request is left to the
  // runtime's end).
  template <class T>
  std::optional<T> finish(boost::asio::awaitable<T> request) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    runtime::spawn(
        rt_,
        [](boost::asio::awaitable<T> request, std::shared_ptr<std::promise<T>> result) -> boost::asio::awaitable<void> {
          result->set_value(co_await std::move(request));
        }(std::move(request), result),
        "test request");
    if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  bool finish(boost::asio::awaitable<void> request) {
    auto ended = [](boost::asio::awaitable<void> request) -> boost::asio::awaitable<bool> {
      co_await std::move(request);
      co_return true;
    };
    return finish(ended(std::move(request))).has_value();
  }

  // Whether the group comes to rest: no task of it runs.
  bool comes_to_rest() { return finish(group_.wait()); }

  std::vector<TurnAction> actions() {
    std::lock_guard lock(seen_->mu);
    return seen_->actions;
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
  runtime::TaskGroup group_{rt_};
  std::shared_ptr<Record> seen_ = std::make_shared<Record>();
};

turn_event::Look changed_look() {
  return turn_event::Look{adapters::ScreenReading{}, true, TurnClock::now()};
}

TEST_F(TurnTaskTest, ATurnWithNothingToDoHoldsNoTask) {
  auto turn = start(TurnTraits{});
  ASSERT_TRUE(comes_to_rest());
  EXPECT_EQ(group_.running(), 0u);
  // A message gives it one for as long as it takes.
  turn->post(turn_event::Launched{});
  auto state = finish(turn->state());
  ASSERT_TRUE(state);
  EXPECT_NE(phase_name(state->phase), phase_name(phase::Idle{}));
  ASSERT_TRUE(comes_to_rest());
}

// Every way in starts the task of a turn at rest, and the turn rests again
// once it is done.
TEST_F(TurnTaskTest, EveryMessageWakesATurnAtRest) {
  struct Case {
    std::string name;
    std::function<bool(TurnTaskTest&, Turn&)> ask;  // true once answered
  };
  const std::vector<Case> cases = {
      {"a posted event, then a copy of the state",
       [](TurnTaskTest& t, Turn& turn) {
         turn.post(turn_event::Launched{});
         auto state = t.finish(turn.state());
         return state && phase_name(state->phase) != phase_name(phase::Idle{});
       }},
      {"an event handled", [](TurnTaskTest& t, Turn& turn) { return t.finish(turn.handled(turn_event::Launched{})); }},
      {"a look", [](TurnTaskTest& t, Turn& turn) {
         turn.looked(program_input::Look{adapters::ScreenReading{}, false, TurnClock::now()}, false, false, false);
         return t.finish(turn.state()).has_value();
       }},
      {"a message typed",
       [](TurnTaskTest& t, Turn& turn) {
         auto typed = t.finish(turn.type("hello", std::nullopt));
         return typed && *typed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A short quiet time: the deadlines a message gives pass soon.
    auto turn = start(TurnTraits{.quiet = 20ms});
    ASSERT_TRUE(comes_to_rest());
    EXPECT_TRUE(c.ask(*this, *turn));
    EXPECT_TRUE(comes_to_rest());
    turn->close();
  }
}

// A deadline keeps the task: the quiet time of an agent judged by it is
// told once it passed, and only then does the turn rest.
TEST_F(TurnTaskTest, ADeadlineKeepsTheTaskUntilItPassed) {
  auto turn = start(TurnTraits{.heuristics = true, .quiet = 20ms});
  ASSERT_TRUE(comes_to_rest());
  turn->post(changed_look());
  ASSERT_TRUE(comes_to_rest());
  std::vector<Signal> observed;
  for (const TurnAction& a : actions()) {
    if (a.kind == TurnAction::Kind::observe) observed.push_back(a.signal);
  }
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed.back(), Signal::Quiet);
}

TEST_F(TurnTaskTest, AClosedTurnAtRestRefusesAndAnswersAtOnce) {
  auto turn = start(TurnTraits{});
  ASSERT_TRUE(comes_to_rest());
  turn->close();
  EXPECT_TRUE(finish(turn->handled(turn_event::Launched{})));
  auto typed = finish(turn->type("hello", std::nullopt));
  ASSERT_TRUE(typed);
  ASSERT_FALSE(*typed);
  EXPECT_EQ(typed->error().message(), "the agent is not running; resume it first");
  EXPECT_EQ(group_.running(), 0u);
}

// A group that refuses tasks leaves the turn closed at its first message.
TEST_F(TurnTaskTest, ARefusingGroupClosesTheTurnAtRest) {
  auto turn = start(TurnTraits{});
  ASSERT_TRUE(comes_to_rest());
  group_.close();
  auto typed = finish(turn->type("hello", std::nullopt));
  ASSERT_TRUE(typed);
  ASSERT_FALSE(*typed);
  EXPECT_EQ(typed->error().message(), "the agent is not running; resume it first");
  EXPECT_TRUE(finish(turn->handled(turn_event::Launched{})));
}

}  // namespace
}  // namespace kelvo::agent
