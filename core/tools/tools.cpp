#include "core/tools/tools.h"

#include <boost/json/value.hpp>

#include "core/services/run_services.h"
#include "core/sessions/sessions.h"
#include "json/members.h"

namespace kelvo::tools {

namespace {

// A text argument: the value under `key` when it is a JSON string; an
// absent key, or a value of any other type, reads as the empty text.
std::string text_arg(const boost::json::value& args, std::string_view key) {
  return json::text_or(args.if_object(), key, "");
}

}  // namespace

awaitable<Result<std::string>> Tools::call_tool(std::string token, std::string name, boost::json::value args) {
  // The caller is identified before the tool: an unknown token is reported
  // as such whatever tool it names.
  auto session = core_->session_for_token(token);
  if (!session) co_return std::move(session).error();

  if (name == "service_stop") {
    std::string service = text_arg(args, "name");
    auto stopped = services_->stop_service(*session, service);
    if (!stopped) co_return std::move(stopped).error();
    co_return "Stopped " + service + ".";
  }
  co_return Error::invalid("unknown tool " + name);
}

}  // namespace kelvo::tools
