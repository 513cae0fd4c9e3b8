#include "core/agent/turn_task.h"

#include <utility>

#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::agent {

std::shared_ptr<Turn> Turn::start(runtime::TaskGroup& tasks, TurnTraits traits, ProgramQuirks quirks, Apply apply,
                                  PromptShown prompt_shown) {
  std::shared_ptr<Turn> turn(new Turn(std::move(traits), quirks, std::move(apply), std::move(prompt_shown)));
  if (!tasks.spawn(run(turn), "agent turn")) turn->finish();
  return turn;
}

void Turn::post(TurnInput input) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    mailbox_.push_back(Message{std::move(input), nullptr});
  }
  news_.notify_one();
}

boost::asio::awaitable<void> Turn::handled(TurnInput input) {
  auto done = std::make_shared<runtime::Notify>();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    mailbox_.push_back(Message{std::move(input), done});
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
      if (m.input) self->handle(*m.input);
      if (m.copy) *m.copy = self->state_;
      if (m.done) m.done->notify_one();
    }
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      if (!self->mailbox_.empty()) continue;
    }
    if (std::holds_alternative<phase::Ended>(self->state_.phase)) co_return;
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
    self->apply(turn_event::Tick{TurnClock::now(), prompt});
  }
}

void Turn::apply(const TurnEvent& event) {
  const StepResult result = step(state_, traits_, event);
  if (!result.actions.empty()) apply_(result.actions);
}

void Turn::handle(const TurnInput& input) {
  std::visit(
      [this](const auto& in) {
        using In = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<In, TurnEvent>) {
          apply(in);
        } else if constexpr (std::is_same_v<In, program_input::Keys>) {
          for (const TurnEvent& e : program_.keys(in.keys, state_.seen.last, in.at)) apply(e);
        } else if constexpr (std::is_same_v<In, program_input::Press>) {
          for (const TurnEvent& e : program_.press(in.now, in.at)) apply(e);
        } else {
          apply(program_.look(in.reading, in.changed, in.at));
        }
      },
      input);
}

}  // namespace kelvo::agent
