// The document the `openapi` subcommand prints.
#pragma once

#include <boost/json/value.hpp>

namespace kelvo::corebin {

// The OpenAPI document of the API as far as it is described in this build:
// its version and title; the route table adds the paths it documents.
boost::json::value openapi_document();

}  // namespace kelvo::corebin
