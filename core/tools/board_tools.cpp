#include <boost/json/value.hpp>

#include "core/tools/args.h"
#include "core/tools/tools.h"

namespace kelvo::tools {

awaitable<std::optional<Result<std::string>>> Tools::board_tool(const std::string& session_id,
                                                                const std::string& name,
                                                                const boost::json::value& args) {
  (void)session_id;
  (void)name;
  (void)args;
  co_return std::nullopt;
}

}  // namespace kelvo::tools
