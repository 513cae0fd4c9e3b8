// A running chat agent process, as the rest of the services see it.
//
// The chat subsystem owns the process itself (its start, its reader, its
// protocol); the session core only keeps the handle in the session's
// run-time entry, interrupts it and stops it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace kelvo::sessions {

class ChatProc {
 public:
  virtual ~ChatProc() = default;

  // Whether the process's input stream is still open (looked at under the
  // input lock, which is released at once).
  virtual boost::asio::awaitable<bool> input_open() = 0;

  // Writes `value` as one compact JSON line under the input lock; fails with
  // "the agent is not running" once the input is closed.
  virtual boost::asio::awaitable<Result<void>> send_line(const boost::json::value& value) = 0;

  // TERM to the agent's process group, KILL 3 s later if it still runs;
  // returns at once and cannot fail.
  virtual void kill() = 0;
};

}  // namespace kelvo::sessions
