#include "core/sessions/status_change.h"

namespace kelvo::sessions {

using types::SessionStatus;

std::optional<SessionStatus> next_status(SessionStatus current, Observation seen, bool exited) {
  if (exited || current == SessionStatus::archived) return std::nullopt;
  switch (seen) {
    case Observation::Output:
      if (current == SessionStatus::running) return std::nullopt;
      return SessionStatus::running;
    case Observation::Quiet:
      if (current != SessionStatus::running) return std::nullopt;
      return SessionStatus::idle;
    case Observation::QuietAsking:
    case Observation::Question:
      if (current != SessionStatus::running) return std::nullopt;
      return SessionStatus::waiting_for_input;
  }
  return std::nullopt;
}

}  // namespace kelvo::sessions
