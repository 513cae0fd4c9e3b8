// The two layers between the listener and the handlers.
//
// `check_host_origin` wraps the whole application, every route and method:
// a `Host` (or the authority of an absolute-form target, which takes its
// place) that does not name this core on the loopback interface answers
// 403 `host-not-allowed`; an `Origin` that is neither the core itself nor
// the desktop shell answers 403 `origin-not-allowed`. Together they keep
// web pages of other sites, and DNS-rebinding tricks, out.
//
// `require_principal` wraps each route of the protected API: without a
// valid bearer token or `kelvo_session` cookie the answer is 401
// `unauthenticated`; otherwise the caller's `Principal` is attached to the
// request for its handler.
#pragma once

#include <memory>

#include "core/auth/local_auth.h"
#include "core/server/router.h"

namespace kelvo::auth {

server::Layer check_host_origin(std::shared_ptr<const LocalAuth> auth);
server::Layer require_principal(std::shared_ptr<const LocalAuth> auth);

// The principal the principal check attached; null outside the protected API.
const Principal* principal_of(const server::Request& req);

// The guards' refusals.
server::Response host_not_allowed();
server::Response origin_not_allowed();
server::Response unauthenticated();

}  // namespace kelvo::auth
