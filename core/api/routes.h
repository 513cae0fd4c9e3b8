// The route table: every endpoint under /api/v1, the handler that serves
// it, its tag and its API-document entry, registered together so that the
// served API and the printed document come from one table.
//
// `public_router` holds the one endpoint that needs no principal (health);
// `protected_router` holds every other endpoint, the two WebSockets last
// and undocumented. Paths are relative to /api/v1. Several methods of one
// path are registered as one unit. Endpoints whose handlers are not built
// yet answer 501 `not-implemented` naming their operation.
#pragma once

#include "core/app/app_state.h"
#include "core/server/router.h"

namespace kelvo::api {

// A table of the application's routes: the server's router over the application state.
using RouteTable = server::Router<app::AppState>;

RouteTable public_router();
RouteTable protected_router();

// The answer of an endpoint whose handler is not built yet.
RouteTable::Handler not_built(std::string operation_id);

}  // namespace kelvo::api
