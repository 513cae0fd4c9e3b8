// The tools chat agents call back into the core with. Only the tools whose
// work is built in this core are known here; every other name is answered
// as unknown, so the agent learns the tool is not there rather than seeing
// a transport failure.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::services {
class RunServices;
}

namespace kelvo::tools {

using boost::asio::awaitable;

class Tools {
 public:
  Tools(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<services::RunServices> services)
      : core_(std::move(core)), services_(std::move(services)) {}

  // Runs one tool call of the agent whose hook token is `token`: the
  // session is looked up first (NotFound "session" for an unknown or
  // archived one), then the tool by its exact name ("unknown tool {name}"
  // for a name it does not know). Gives the text the agent reads.
  awaitable<Result<std::string>> call_tool(std::string token, std::string name, boost::json::value args);

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<services::RunServices> services_;
};

}  // namespace kelvo::tools
