// A session's services: dev servers from `[run.<name>]` of kelvo.toml or
// defined by an agent for its own session, each in its own pseudo-terminal
// on the session's leased ports.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "config/repo_config.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::services {

using boost::asio::awaitable;

class RunServices {
 public:
  explicit RunServices(std::shared_ptr<sessions::Sessions> core) : core_(std::move(core)) {}

  // Starts the `[run]` service `name` of the session's effective
  // configuration in a pseudo-terminal; a running one is left alone.
  awaitable<Result<void>> start_service(std::string session_id, std::string name);
  // Starts the service for an agent and watches it for three seconds (12
  // checks, 250 ms apart), so that one answer tells whether it came up:
  // "Started {name}. It will be at {url}." (or "Started {name}." without a
  // `url`); when it is listed as exited at a check, the error "{name}
  // exited right after starting. Last output:\n" and the last 25 lines of
  // its log without terminal escapes (a missing log gives none). A failed
  // start, or a session that cannot be read meanwhile, gives that error.
  awaitable<Result<std::string>> start_service_and_wait(std::string session_id, std::string name);
  // Stops every process of the service (nothing running under that name is
  // no failure). Fails as `Sessions::load_live` does: an unknown session,
  // or an archived one, refused as a start is.
  Result<void> stop_service(std::string_view session_id, std::string_view name);
  // Adds or replaces a service an agent defined for its own session.
  Result<void> add_session_service(std::string_view session_id, std::string name, config::RunService service);

 private:
  std::shared_ptr<sessions::Sessions> core_;
};

}  // namespace kelvo::services
