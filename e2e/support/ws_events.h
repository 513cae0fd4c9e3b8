// The event WebSocket as a test reads it: `hello` first, then envelopes.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/client.h"
#include "e2e/support/core.h"

namespace kelvo::e2e {

class EventStream {
 public:
  // Connects to /api/v1/ws/events with the master token and reads `hello`.
  explicit EventStream(const Core& core, const std::string& query = "");

  // The next envelope; nothing when none came before the guard passed.
  std::optional<boost::json::object> next(std::chrono::milliseconds guard = std::chrono::seconds(30));

  // Every envelope up to and including the first of `type` for which
  // `pred` holds; empty when that never came.
  std::vector<boost::json::object> until(const std::string& type,
                                         const std::function<bool(const boost::json::object&)>& pred = {});

 private:
  Ws ws_;
};

// The session record an envelope of type `session_updated` carries.
const boost::json::object& updated_session(const boost::json::object& envelope);

}  // namespace kelvo::e2e
