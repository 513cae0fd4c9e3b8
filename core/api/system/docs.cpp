/*
 * Describes the system operations for the API document. Each builder only chains calls onto the
 * Operation it receives, so a change to a handler's answer has to be repeated here.
 */
#include "core/api/system/docs.h"

#include "api-types/account.h"
#include "api-types/system.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::system::docs {

using openapi::Security;

void health(openapi::Operation& o) {
  o.summary("Liveness probe. Public.")
      .returns<types::Health>()
      .security(Security::None);
}

void version(openapi::Operation& o) {
  o.returns<types::VersionInfo>();
}

void auth_status(openapi::Operation& o) {
  o.summary("The status of the user's Kelvo account on this core.")
      .returns<types::AuthStatus>();
}

// The 403 mirrors the handler's check for a local principal, the 500 a failure to mint the code.
void mint_one_time_code(openapi::Operation& o) {
  o.summary("Mint a one-time code that logs a browser into this core. Only the master-token holder\n"
            "(desktop app / CLI on this machine) may do this.")
      .returns<types::OneTimeCode>()
      .security(Security::BearerOnly)
      .refuses({403, 500});
}

// The 202 has no body: the handler answers once it has signalled the stop, not when the core has
// stopped.
void shutdown(openapi::Operation& o) {
  o.summary("Stop this core gracefully. Only the local master-token holder (desktop tray, `kelvo core\n"
            "stop`) may do this.")
      .empty(202)
      .security(Security::BearerOnly)
      .refuses({403});
}

}  // namespace kelvo::api::system::docs
