// The `hook` subcommand: agent hooks run `kelvo-core hook`, which forwards
// the event to the session's hook endpoint in KELVO_HOOK_URL. It never fails
// and never prints, so that an agent is never disturbed by its hook.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kelvo::corebin {

// The body sent for a payload: the JSON value written anew (object members
// in ascending byte order of their keys, at every level, compact), or "{}"
// when the payload is not exactly one JSON value.
std::string hook_body(std::string_view payload);

// Forwards one hook event: reads KELVO_HOOK_URL (does nothing when it is
// unset or not text), takes `payload` when given and not empty or else all
// of standard input, and POSTs `hook_body` of it to the URL as is. The whole
// request, connection and answer headers included, gets `limit`.
boost::asio::awaitable<void> forward_hook(std::optional<std::string> payload,
                                          std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kelvo::corebin
