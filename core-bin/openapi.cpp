/*
 * Hands the API module's own document unchanged to the `openapi` subcommand.
 */
#include "core-bin/openapi.h"

#include "core/api/openapi/document.h"

namespace kelvo::corebin {

boost::json::value openapi_document() { return api::openapi::document(); }

}  // namespace kelvo::corebin
