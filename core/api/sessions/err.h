// The one mapping from an operation's failure to the answer a client gets.
//
// Handlers of the API call operations of the session service and friends;
// whatever those fail with becomes a problem document here, so that every
// endpoint answers the same failure the same way:
//   not-found marker anywhere in the chain  -> 404 `not-found`
//   conflict marker                         -> 409 `conflict`
//   internal marker (the database failing)  -> 500 `internal`, logged
//   anything else (git, files ...)          -> 400 `invalid`
// The title is the whole chain on one line, outermost message first; the
// detail is always null. An internal failure is the core's, not the
// caller's: its answer is the fixed "Internal error" document and its cause
// goes to the log at error level (`server::internal_error`). Nothing else is
// logged here.
#pragma once

#include "base/error.h"
#include "core/server/response.h"

namespace kelvo::api::sessions {

server::Response err(Error error);

}  // namespace kelvo::api::sessions
