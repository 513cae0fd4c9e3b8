#include <boost/json/value.hpp>

#include "core/tools/args.h"
#include "core/tools/tools.h"

namespace kelvo::tools {

awaitable<Result<std::string>> Tools::team_tool(const std::string& session_id, const std::string& name,
                                                const boost::json::value& args) {
  (void)session_id;
  (void)args;
  co_return Error::invalid("unknown tool " + name);
}

}  // namespace kelvo::tools
