#include "core/tools/tools.h"

#include <boost/json/value.hpp>

#include "core/sessions/sessions.h"

namespace kelvo::tools {

awaitable<Result<std::string>> Tools::call_tool(std::string token, std::string name, boost::json::value args) {
  // The caller is identified before the tool: an unknown token is reported
  // as such whatever tool it names.
  auto session = d_.core->session_for_token(token);
  if (!session) co_return std::move(session).error();
  const std::string& session_id = *session;

  if (auto answer = co_await session_tool(session_id, name, args)) co_return std::move(*answer);
  // The team is resolved before the rest of the name is looked at.
  if (name.starts_with("team_")) co_return co_await team_tool(session_id, name, args);
  if (auto answer = co_await board_tool(session_id, name, args)) co_return std::move(*answer);
  co_return Error::invalid("unknown tool " + name);
}

}  // namespace kelvo::tools
