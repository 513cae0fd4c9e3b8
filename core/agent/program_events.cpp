#include "core/agent/program_events.h"

#include <algorithm>

namespace kelvo::agent {

using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;

int stop_presses_in(std::string_view keys) {
  if (keys.empty()) return 0;
  if (std::all_of(keys.begin(), keys.end(), [](char c) { return c == '\x1b' || c == '\x03'; })) {
    return static_cast<int>(keys.size());
  }
  return keys.find('\x03') != std::string_view::npos ? 1 : 0;
}

TurnClock::duration ProgramEvents::shown_within() const {
  return quirks_.stop_presses > 1 ? TurnClock::duration(kStopsShown) : TurnClock::duration(kStopShown);
}

std::vector<TurnEvent> ProgramEvents::keys(std::string_view keys, const ScreenReading& last, TurnClock::time_point at) {
  std::vector<TurnEvent> out;
  const bool at_dialog = last.state == ScreenState::question;
  if (keys.find('\r') != std::string_view::npos) {
    // An Enter that sends a message typed into the box under the dialog
    // answers nothing: the dialog stands on, redrawn without the box. One
    // on the dialog's "no" declines it, as its cancel key does.
    if (at_dialog && last.box != BoxState::holds) {
      if (last.declining && last.question == QuestionKind::other) {
        out.emplace_back(turn_event::DialogDeclined{at, quirks_.queue_at_stop});
      } else {
        out.emplace_back(turn_event::DialogAnswered{});
      }
    } else {
      out.emplace_back(turn_event::MessageTyped{});
    }
  }
  const int presses = stop_presses_in(keys);
  if (presses == 0) {
    presses_ = 0;
    return out;
  }
  if (at_dialog) {
    // A dialog the key declines: the user's "no" ends the turn that asked,
    // as the API's interrupt does. (The trust and sign-in questions are no
    // turn's: the program quits, or asks again.)
    if (last.question == QuestionKind::other) out.emplace_back(turn_event::DialogDeclined{at, quirks_.queue_at_stop});
    return out;
  }
  // A program that needs several presses stops only once they all came
  // close together; one alone leaves the turn at work.
  if (presses_ > 0 && at - pressed_at_ > quirks_.next_press_within) presses_ = 0;
  presses_ += presses;
  pressed_at_ = at;
  if (presses_ >= std::max(1, quirks_.stop_presses)) {
    out.emplace_back(
        turn_event::StopAsked{at, shown_within(), quirks_.queue_at_stop, last.state == ScreenState::working});
  }
  return out;
}

std::vector<TurnEvent> ProgramEvents::press(const ScreenReading& now, TurnClock::time_point at) {
  if (now.state == ScreenState::question) {
    if (now.question != QuestionKind::other) return {};
    return {turn_event::DialogDeclined{at, quirks_.queue_at_stop}};
  }
  // The core presses as often as the program needs, each once the screen
  // showed the last: every press starts the time the stop has to show.
  return {turn_event::StopAsked{at, shown_within(), quirks_.queue_at_stop, now.state == ScreenState::working}};
}

ScreenReading ProgramEvents::seen(ScreenReading reading, TurnClock::time_point at) {
  if (reading.restart == adapters::Restart::quitting) quitting_ = Quitting{};
  if (!quitting_) return reading;
  quitting_->holding = false;
  if (reading.state == ScreenState::prompt) {
    if (!quitting_->held_since) quitting_->held_since = at;
    if (at - *quitting_->held_since < kQuitShown) {
      quitting_->holding = true;
      ScreenReading held{ScreenState::loading};
      held.restart = adapters::Restart::quitting;
      return held;
    }
    quitting_.reset();  // it stayed: its prompt is read from
  } else if (reading.restart == adapters::Restart::gone) {
    quitting_.reset();
  }
  return reading;
}

std::optional<TurnClock::time_point> ProgramEvents::look_again() const {
  if (!quitting_ || !quitting_->holding) return std::nullopt;
  return *quitting_->held_since + kQuitShown;
}

turn_event::Look ProgramEvents::look(ScreenReading reading, bool changed, TurnClock::time_point at) const {
  if (quirks_.banner_names_its_message && reading.state == ScreenState::error && reading.under.empty()) {
    reading.under = kMessageScrolledAway;
  }
  const bool answer = quirks_.answer_under_prompt && changed && reading.state == ScreenState::prompt &&
                      reading.box == BoxState::empty;
  return turn_event::Look{std::move(reading), changed, at, answer};
}

TurnEvent ProgramEvents::event(TurnEvent event) const {
  if (auto* prompt = std::get_if<turn_event::HookPrompt>(&event)) prompt->joins_queued = quirks_.queued_answered_together;
  return event;
}

}  // namespace kelvo::agent
