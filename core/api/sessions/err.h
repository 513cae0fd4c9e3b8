// The one mapping from an operation's failure to the answer a client gets.
//
// Handlers of the API call operations of the session service and friends;
// whatever those fail with becomes a problem document here, so that every
// endpoint answers the same failure the same way. The error's kind decides:
//   Invalid      (the caller's mistake)          -> 400 `invalid`
//   NotFound                                     -> 404 `not-found`
//   Conflict                                     -> 409 `conflict`
//   Unavailable  (e.g. the core shutting down)   -> 503 `unavailable`
//   Internal     (the core's own failure)        -> 500 `internal`, logged
// The title is the whole chain on one line, outermost message first; the
// detail is always null. An internal failure is the core's, not the
// caller's: its answer is the fixed "Internal error" document and its cause
// goes to the log once, at error level (`server::internal_error`). Nothing
// else is logged here.
#pragma once

#include "base/error.h"
#include "core/server/response.h"

namespace kelvo::api::sessions {

server::Response err(Error error);

}  // namespace kelvo::api::sessions
