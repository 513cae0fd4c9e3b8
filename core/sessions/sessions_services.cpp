// A session's services.
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

awaitable<Result<void>> Sessions::start_service(std::string session_id, std::string name) {
  auto row = load(session_id);
  if (!row) co_return std::move(row).error();
  co_return Error("cannot start service " + name + ": services are not available yet");
}

}  // namespace kelvo::sessions
