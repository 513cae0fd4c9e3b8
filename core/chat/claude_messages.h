// The lines the core writes to a Claude Code chat process (stream-JSON
// input), each built as a generic JSON value for `ChatProcess::send_line`,
// whose writer puts the keys of every object in byte order at every depth
// (values copied from the agent, such as a tool input, included).
//
//   const boost::json::value line = user_message(text);  // named first:
//   co_await proc->send_line(line);                      // see below
//
// Control requests of the core carry a fresh id each (a new ULID); the
// core never waits for their answers. Answers to the agent's own requests
// carry the id it sent.
//
// Pure functions, any thread. (GCC 12 destroys temporaries inside a
// `co_await` operand twice: name a message before awaiting its writing.)
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace kelvo::chat {

// The refusal sent when the user answered "deny" without a message of
// their own.
inline constexpr std::string_view kDefaultRefusal = "The user declined this. Stop and ask what to do instead.";
// The answer to a control request the core does not serve.
inline constexpr std::string_view kNotSupported = "not supported by Kelvo";

// One user message with `text` as its only text block.
boost::json::value user_message(std::string_view text);

// The error answer to the agent's control request `request_id` that the
// core does not serve.
boost::json::value unsupported_request(std::string_view request_id);

// How long an allowed tool use holds.
enum class Grant { once, always };

// The answer allowing the pending tool use `request_id`. `input` is the
// tool input as the agent sent it; when it is an object and `answers` is not
// null, it goes back with its key "answers" set to `answers` (an input of
// another kind goes back unchanged, without the answers). `suggestions`
// (the agent's permission suggestions) go back only for `Grant::always`,
// and only when they are an array.
boost::json::value permission_allowed(std::string_view request_id, const boost::json::value& input,
                                      const boost::json::value& answers, Grant grant,
                                      const boost::json::value& suggestions);

// The answer refusing the pending tool use `request_id` with the user's
// `message`, unchanged, or `kDefaultRefusal` when it is blank.
boost::json::value permission_denied(std::string_view request_id, std::string_view message);

// Control requests of the core, each with a new request id. `mode` is one
// of "default", "acceptEdits", "plan", "bypassPermissions" (checked by the
// caller); the model name is sent without surrounding white space.
boost::json::value set_permission_mode(std::string_view mode);
boost::json::value set_model(std::string_view model);
boost::json::value interrupt_request();

}  // namespace kelvo::chat
