#include "core/agent/turn_task.h"

#include <utility>

#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::agent {

std::shared_ptr<Turn> Turn::start(runtime::TaskGroup& tasks, TurnTraits traits, Apply apply,
                                  PromptShown prompt_shown) {
  std::shared_ptr<Turn> turn(new Turn(std::move(traits), std::move(apply), std::move(prompt_shown)));
  if (!tasks.spawn(run(turn), "agent turn")) turn->finish();
  return turn;
}

void Turn::post(TurnEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    mailbox_.push_back(Message{std::move(event), nullptr});
  }
  news_.notify_one();
}

boost::asio::awaitable<void> Turn::handled(TurnEvent event) {
  auto done = std::make_shared<runtime::Notify>();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    mailbox_.push_back(Message{std::move(event), done});
  }
  news_.notify_one();
  co_await done->notified();
}

boost::asio::awaitable<TurnState> Turn::state() {
  auto done = std::make_shared<runtime::Notify>();
  auto copy = std::make_shared<TurnState>();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return TurnState{};
    mailbox_.push_back(Message{std::nullopt, done, copy});
  }
  news_.notify_one();
  co_await done->notified();
  co_return *copy;
}

void Turn::close() {
  finish();
  news_.notify_one();
}

std::deque<Turn::Message> Turn::take() {
  std::lock_guard lock(mu_);
  return std::exchange(mailbox_, {});
}

void Turn::finish() {
  std::deque<Message> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left = std::exchange(mailbox_, {});
  }
  // Whoever waits for a message the task will not handle goes on.
  for (Message& m : left) {
    if (m.done) m.done->notify_one();
  }
}

boost::asio::awaitable<void> Turn::run(std::shared_ptr<Turn> self) {
  struct Finish {
    Turn* turn;
    ~Finish() { turn->finish(); }
  } finish{self.get()};
  for (;;) {
    for (Message& m : self->take()) {
      if (m.event) {
        const std::vector<TurnAction> actions = step(self->state_, self->traits_, *m.event);
        if (!actions.empty()) self->apply_(actions);
      }
      if (m.copy) *m.copy = self->state_;
      if (m.done) m.done->notify_one();
    }
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      if (!self->mailbox_.empty()) continue;
    }
    if (self->state_.phase == TurnPhase::ended) co_return;
    const auto at = deadline(self->state_, self->traits_);
    if (!at) {
      co_await self->news_.notified();
      continue;
    }
    using namespace runtime::operators;
    const auto woke = co_await (self->news_.notified() || runtime::sleep_for(*at - TurnClock::now()));
    if (woke.index() == 0) continue;
    bool prompt = false;
    if (self->prompt_shown_) prompt = co_await self->prompt_shown_();
    const std::vector<TurnAction> actions =
        step(self->state_, self->traits_, turn_event::Tick{TurnClock::now(), prompt});
    if (!actions.empty()) self->apply_(actions);
  }
}

}  // namespace kelvo::agent
