// The OpenAPI 3.1.0 document of the HTTP API under /api/v1, assembled from
// the route table's registrations.
//
// `document` builds it afresh on every call, with no input and no failure:
// the root (version, info, the components `Problem`, `EventEnvelope` and
// `Event` with theirs, the security schemes), then every documented route
// of the public and the protected router, nested under /api/v1. Every
// operation also lists the refusals of the layers around the routes: 403
// (host or origin not allowed) everywhere, 401 (no principal) on the
// protected router, whose operations must name a security requirement and
// the public one's none (std::logic_error otherwise: a route table fault). The value
// holds its members in print order: root keys, paths in byte order, method
// slots get, put, post, delete, options, head, patch, trace, component names
// in byte order. Print it with an indenting writer that keeps member order.
//
// `document_with` assembles from given routers, for tests of the rules.
#pragma once

#include <boost/json/value.hpp>

#include "core/api/routes.h"

namespace kelvo::api::openapi {

// The licence the document names.
inline constexpr const char* kLicenseName = "Proprietary";
inline constexpr const char* kLicenseIdentifier = "LicenseRef-Proprietary";

boost::json::value document();
boost::json::value document_with(const RouteTable& public_routes, const RouteTable& protected_routes);

// Joins a registered path under a prefix: a prefix ending in "/" takes the
// path without its leading "/"; the path "/" (or "") is the prefix itself.
std::string nest(std::string_view prefix, std::string_view path);

}  // namespace kelvo::api::openapi
