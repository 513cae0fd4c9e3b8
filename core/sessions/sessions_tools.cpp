// The tools chat agents call back into the core with. Only the tools whose
// work is built in this core are known here; every other name is answered
// as unknown, so the agent learns the tool is not there rather than seeing
// a transport failure.
#include <boost/json/value.hpp>

#include "core/sessions/sessions.h"
#include "json/members.h"

namespace kelvo::sessions {

namespace {

// A text argument: the value under `key` when it is a JSON string; an
// absent key, or a value of any other type, reads as the empty text.
std::string text_arg(const boost::json::value& args, std::string_view key) {
  return json::text_or(args.if_object(), key, "");
}

}  // namespace

awaitable<Result<std::string>> Sessions::call_tool(std::string token, std::string name, boost::json::value args) {
  // The caller is identified before the tool: an unknown token is reported
  // as such whatever tool it names.
  auto session = session_for_token(token);
  if (!session) co_return std::move(session).error();

  if (name == "service_stop") {
    std::string service = text_arg(args, "name");
    auto stopped = stop_service(*session, service);
    if (!stopped) co_return std::move(stopped).error();
    co_return "Stopped " + service + ".";
  }
  co_return Error::invalid("unknown tool " + name);
}

}  // namespace kelvo::sessions
