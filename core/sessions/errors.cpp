#include "core/sessions/errors.h"

namespace kelvo::sessions {

Error agent_unavailable(std::string_view agent) {
  std::string message = "agent ";
  message += agent;
  message += " is not available in this project";
  return Error(std::move(message));
}

}  // namespace kelvo::sessions
