/*
 * Describes the account operations for the API document by chaining calls on the Operation passed
 * in. Types and statuses are written out by hand, so a change to a handler's body, reply or errors
 * must be repeated here.
 */
#include "core/api/account/docs.h"

#include "api-types/account.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::account::docs {

using openapi::Security;

void login_browser(openapi::Operation& o) {
  o.summary("Start browser sign-in (authorization code + PKCE, loopback redirect to this core).")
      .optional_body<types::BrowserLoginRequest>()
      .returns<types::BrowserLogin>()
      .refuses({500});
}

void login_device(openapi::Operation& o) {
  o.summary("Start device sign-in (RFC 8628) — for `kelvo login` on machines without a browser.")
      .returns<types::DeviceLogin>()
      .refuses({502});
}

// No refusals are listed because the handler logs a failed usage report and answers with the
// status anyway.
void refresh(openapi::Operation& o) {
  o.summary("Refresh the account state now.")
      .returns<types::AuthStatus>();
}

void logout(openapi::Operation& o) {
  o.summary("Sign out of the Kelvo account on this core (local work is untouched).")
      .returns<types::AuthStatus>()
      .refuses({500});
}

void orgs(openapi::Operation& o) {
  o.summary("The companies of the signed-in account; empty when signed out.")
      .returns<types::Orgs>()
      .refuses({502});
}

// The 400 comes from the company id check, the 401 from the sign-in check and the 502 from a
// failed service call.
void org_teams(openapi::Operation& o) {
  o.summary("Teams shared with a company.")
      .path("id")
      .returns<types::OrgTeams>()
      .refuses({400, 401, 502});
}

void share_org_team(openapi::Operation& o) {
  o.summary("Share a team with a company (or update the one with the same name).")
      .path("id")
      .body<types::ShareOrgTeam>()
      .returns<types::OrgTeam>()
      .refuses({400, 401, 502});
}

}  // namespace kelvo::api::account::docs
