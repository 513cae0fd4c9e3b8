#include <boost/json/value.hpp>

#include "core/services/run_services.h"
#include "core/tools/args.h"
#include "core/tools/tools.h"

namespace kelvo::tools {

awaitable<std::optional<Result<std::string>>> Tools::session_tool(const std::string& session_id,
                                                                  const std::string& name,
                                                                  const boost::json::value& args) {
  if (name == "service_stop") {
    std::string service = text_arg(args, "name");
    auto stopped = d_.services->stop_service(session_id, service);
    if (!stopped) co_return std::move(stopped).error();
    co_return "Stopped " + service + ".";
  }
  co_return std::nullopt;
}

}  // namespace kelvo::tools
