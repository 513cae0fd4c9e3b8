// The one HTTP application of the core.
//
// A request meets, in this order: the request trace, the host and origin
// guard, the body limit (26 MiB), then route matching. Under /api/v1 the
// public router (health) and the protected router, whose every route is
// behind the principal check, before its method check; outside it the
// browser login link, the account sign-in callback and the agents' hook
// and tool endpoints; every other path, for any method, is answered by the
// embedded web UI. Handlers each receive a copy of the application state.
#pragma once

#include "core/app/app_state.h"
#include "core/server/router.h"

namespace kelvo {

// Builds the application once, at start-up; performs no I/O.
server::Service router(app::AppState state);

}  // namespace kelvo
