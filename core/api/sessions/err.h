// The one mapping from an operation's failure to the answer a client gets.
//
// Handlers of the API call operations of the session service and friends;
// whatever those fail with becomes a problem document here, so that every
// endpoint answers the same failure the same way:
//   not-found marker anywhere in the chain  -> 404 `not-found`
//   conflict marker                         -> 409 `conflict`
//   anything else (storage, git, files ...) -> 400 `invalid`
// The title is the whole chain on one line, outermost message first; the
// detail is always null. Nothing is logged here: a failure the caller caused
// is not a server problem.
#pragma once

#include "base/error.h"
#include "core/server/response.h"

namespace kelvo::api::sessions {

server::Response err(Error error);

}  // namespace kelvo::api::sessions
