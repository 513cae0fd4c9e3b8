// The catalogue of the tools chat agents may call back into the core with:
// for each its name, the description the agent reads and the JSON Schema of
// its arguments, in a fixed order. The same for every agent and session;
// what a description announces (who may call, defaults and limits) is
// enforced where the tools run, not by the schemas.
//
// Pure; any thread.
#pragma once

#include <boost/json/array.hpp>

namespace kelvo::mcp {

// The 19 tools as a JSON array of {`name`, `description`, `inputSchema`},
// built anew on each call.
boost::json::array tools();

}  // namespace kelvo::mcp
