// The route table: every endpoint under /api/v1, the handler that serves
// it, its tag and its API-document entry, registered together so that the
// served API and the printed document come from one table.
//
// `public_router` holds the one endpoint that needs no principal (health);
// `protected_router` holds every other endpoint, the two WebSockets last
// and undocumented. Paths are relative to /api/v1. Several methods of one
// path are registered as one unit. Every documented endpoint comes with the
// builder of its document entry, declared beside its handler.
#pragma once

#include "core/app/app_state.h"
#include "core/server/router.h"

namespace kelvo::api {

// A table of the application's routes: the server's router over the application state.
using RouteTable = server::Router<app::AppState>;

RouteTable public_router();
RouteTable protected_router();

}  // namespace kelvo::api
