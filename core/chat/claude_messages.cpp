/*
 * Builds the JSON values for one chat process in two envelopes: requests the core starts, wrapped
 * by `control_request` with a new id, and answers that repeat the id they are given. User messages
 * use neither and carry no request id. Nothing is kept between calls, so matching an answer to its
 * request is up to the caller.
 */
#include "core/chat/claude_messages.h"

#include <utility>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/ids/ids.h"

namespace kelvo::chat {

namespace {

boost::json::value control_request(boost::json::object request) {
  return boost::json::object{{"request", std::move(request)}, {"request_id", new_id()}, {"type", "control_request"}};
}

// A refusal travels through here as well as a permission: both are successful answers, and
// `behavior` in the inner `response` tells them apart.
boost::json::value success(std::string_view request_id, boost::json::object answer) {
  boost::json::object response{{"request_id", request_id}, {"response", std::move(answer)}, {"subtype", "success"}};
  return boost::json::object{{"response", std::move(response)}, {"type", "control_response"}};
}

}  // namespace

boost::json::value user_message(std::string_view text) {
  boost::json::object block{{"text", text}, {"type", "text"}};
  boost::json::object message{{"content", boost::json::array{std::move(block)}}, {"role", "user"}};
  return boost::json::object{{"message", std::move(message)}, {"parent_tool_use_id", nullptr}, {"type", "user"}};
}

boost::json::value unsupported_request(std::string_view request_id) {
  boost::json::object response{{"error", kNotSupported}, {"request_id", request_id}, {"subtype", "error"}};
  return boost::json::object{{"response", std::move(response)}, {"type", "control_response"}};
}

boost::json::value permission_allowed(std::string_view request_id, const boost::json::value& input,
                                      const boost::json::value& answers, Grant grant,
                                      const boost::json::value& suggestions) {
  boost::json::value updated = input;
  // `if_object` gives null for an input of another kind, which then skips the assignment. An
  // `answers` key already in the input is overwritten, so {"answers": 1, "q": 2} keeps `q` and
  // takes the new answers.
  if (auto* fields = updated.if_object(); fields != nullptr && !answers.is_null()) (*fields)["answers"] = answers;
  boost::json::object answer{{"behavior", "allow"}, {"updatedInput", std::move(updated)}};
  // Without a lasting grant the key is left out altogether, not sent as null.
  if (grant == Grant::always && suggestions.is_array()) answer["updatedPermissions"] = suggestions;
  return success(request_id, std::move(answer));
}

boost::json::value permission_denied(std::string_view request_id, std::string_view message) {
  const std::string_view refusal = is_blank(message) ? kDefaultRefusal : message;
  return success(request_id, boost::json::object{{"behavior", "deny"}, {"message", refusal}});
}

boost::json::value set_permission_mode(std::string_view mode) {
  return control_request({{"mode", mode}, {"subtype", "set_permission_mode"}});
}

boost::json::value set_model(std::string_view model) {
  return control_request({{"model", trim_white_space(model)}, {"subtype", "set_model"}});
}

boost::json::value interrupt_request() { return control_request({{"subtype", "interrupt"}}); }

}  // namespace kelvo::chat
