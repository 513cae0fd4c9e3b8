#include "core/sessions/status_change.h"

namespace kelvo::sessions {

using types::SessionStatus;

std::optional<SessionStatus> next_status(SessionStatus current, Signal signal, bool exited) {
  if (current == SessionStatus::archived) return std::nullopt;
  switch (signal) {
    case Signal::Output:
      if (exited || current == SessionStatus::running) return std::nullopt;
      return SessionStatus::running;
    case Signal::Quiet:
      if (exited || current != SessionStatus::running) return std::nullopt;
      return SessionStatus::idle;
    case Signal::QuietAsking:
      if (exited || current != SessionStatus::running) return std::nullopt;
      return SessionStatus::waiting_for_input;
    case Signal::Question:
      // A dialog drawn at the prompt asks as much as one drawn at work.
      if (exited || (current != SessionStatus::running && current != SessionStatus::idle)) return std::nullopt;
      return SessionStatus::waiting_for_input;
    case Signal::ScreenWorking:
      if (exited || (current != SessionStatus::idle && current != SessionStatus::waiting_for_input)) {
        return std::nullopt;
      }
      return SessionStatus::running;
    case Signal::ScreenPrompt:
      if (exited || (current != SessionStatus::running && current != SessionStatus::waiting_for_input)) {
        return std::nullopt;
      }
      return SessionStatus::idle;
    case Signal::ScreenError:
      // Given even to an idle session: its message is the banner's.
      if (exited || (current != SessionStatus::running && current != SessionStatus::waiting_for_input &&
                     current != SessionStatus::idle)) {
        return std::nullopt;
      }
      return SessionStatus::idle;
    case Signal::Input:
      // An answer to what the agent asked: it goes on working, and a
      // question still on screen is raised again by the watchers.
      if (exited || current != SessionStatus::waiting_for_input) return std::nullopt;
      return SessionStatus::running;
    case Signal::SessionStarted:
      if (current != SessionStatus::setting_up) return std::nullopt;
      return SessionStatus::running;
    case Signal::SessionStartedWithoutPrompt:
      // The start made it `running`; nothing follows until the user writes.
      if (current != SessionStatus::setting_up && current != SessionStatus::running) return std::nullopt;
      return SessionStatus::idle;
    case Signal::TurnStarted:
    case Signal::AgentStarted:
      return SessionStatus::running;
    case Signal::TurnFinished:
    case Signal::SessionEnded:
    case Signal::AgentExited:
      return SessionStatus::idle;
    case Signal::NeedsInput:
      return SessionStatus::waiting_for_input;
    case Signal::ChatReady:
      if (current != SessionStatus::setting_up && current != SessionStatus::error) return std::nullopt;
      return SessionStatus::idle;
    case Signal::SetupFailed:
      return SessionStatus::error;
  }
  return std::nullopt;
}

}  // namespace kelvo::sessions
