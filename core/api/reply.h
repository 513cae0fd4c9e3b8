// The answers every API handler gives: a record as compact JSON, a status
// without body, or an operation's failure as a problem document.
//
// Handlers call operations of the services; whatever those fail with
// becomes a problem document here, so that every endpoint answers the same
// failure the same way. The error's kind decides:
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

#include <cstdint>

#include "base/error.h"
#include "core/server/response.h"
#include "json/codec.h"

namespace kelvo::api {

// 200 with `value` as compact JSON ("application/json").
template <class T>
server::Response json_ok(const T& value) {
  return server::Response::json(200, json::to_string(value));
}

// A status with neither body nor content type (204, 202).
inline server::Response no_body(std::uint16_t status) { return server::Response::empty(status); }

// The problem document of a failure (see above).
server::Response err(Error error);

}  // namespace kelvo::api
