// The request trace: the outermost layer, logging each request under the
// target `kelvo_core::http::request`. At debug level it logs "started
// processing request" and "finished processing request" (with `latency` and
// `status`); an answer from 500 to 599 adds one "response failed" event at
// error level, the only one the default filter shows, unless the answer is
// marked `failure_logged` (internal_error logged it with its cause already).
// Answers 4xx are not failures. The logged target has its secrets redacted (redact.h).
#pragma once

#include "core/server/router.h"

namespace kelvo::server {

Layer request_trace();

}  // namespace kelvo::server
