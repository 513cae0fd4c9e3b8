// The document the `openapi` subcommand prints.
#pragma once

#include <boost/json/value.hpp>

namespace kelvo::corebin {

// The OpenAPI document of the API as far as this build describes it: its
// version and title, and every documented route of the route table under
// /api/v1 with its operation id and tag. Operation details are added as
// their descriptions are written.
boost::json::value openapi_document();

}  // namespace kelvo::corebin
