/*
 * Supplies the schema text and reading options that go with the account records' members. Each
 * `record_spec` overload is picked by the pointer's type and never looks at the pointer, so a null
 * one will do. The specs are data returned by value and share no state. Members without an entry
 * here have neither a description nor an option set; the strings in `.member` repeat struct member
 * names, so a rename has to be made in both places.
 */
#include "api-types/account.h"

#include "api-types/peer_values.h"

namespace kelvo::types {

// The views point at string literals, which live for the whole program, so they stay valid after
// the returned vector is gone.
std::vector<std::string_view> org_roles() { return {"owner", "admin", "member", "viewer"}; }

json::RecordSpec record_spec(const AccountUser*) { return {.name = "AccountUser"}; }

json::RecordSpec record_spec(const AuthStatus*) {
  return {.name = "AuthStatus",
          .fields = {
              {.member = "signed_in", .description = "An account is signed in and its identity is known."},
              {.member = "plan", .description = "The signed-in account's plan; null when signed out or without one."},
              {.member = "login_pending", .description = "A sign-in is in progress (browser or device flow)."},
              {.member = "last_error", .description = "Last sign-in/refresh error, for display."},
              {.member = "account_server", .description = "Account server this core talks to."},
          }};
}

// With `open_browser` defaulted, a body of `{}` reads as false, the member's initialiser: the
// browser is opened on request, not by omission.
json::RecordSpec record_spec(const BrowserLoginRequest*) {
  return {.name = "BrowserLoginRequest",
          .fields = {
              {.member = "open_browser",
               .description = "Let the core open the system browser (only honoured when the core runs on this\n"
                              "machine). The URL is returned either way.",
               .defaulted = true},
          }};
}

json::RecordSpec record_spec(const BrowserLogin*) {
  return {.name = "BrowserLogin",
          .fields = {
              {.member = "url", .description = "Account-server URL to open in a browser."},
          }};
}

json::RecordSpec record_spec(const DeviceLogin*) {
  return {.name = "DeviceLogin", .description = "RFC 8628 device login (for `kelvo login` on headless machines)."};
}

json::RecordSpec record_spec(const OneTimeCode*) {
  return {.name = "OneTimeCode",
          .description = "One-time code that a browser exchanges for a session cookie (`GET /auth/local?code=`).",
          .fields = {
              {.member = "url", .description = "Absolute URL to open in a browser."},
          }};
}

// `org_roles` is handed over as a function, not called here. The member itself is a plain string,
// so the list describes the roles without turning them into an enumeration.
json::RecordSpec record_spec(const Org*) {
  return {.name = "Org",
          .description = "A company the signed-in account belongs to.",
          .fields = {
              {.member = "role", .description = "`owner | admin | member | viewer`.", .values = org_roles},
              {.member = "plan", .description = "The company's plan, as the account server names it."},
              {.member = "org_teams", .description = "The company can hold shared team definitions."},
              {.member = "url", .description = "The company's admin page on the account server."},
          }};
}

json::RecordSpec record_spec(const Orgs*) {
  return {.name = "Orgs",
          .fields = {
              {.member = "new_url", .description = "Account-server page where a new company is created."},
          }};
}

// A team without a `description` key reads with an empty text; `id`, `name` and `members` have no
// such default.
json::RecordSpec record_spec(const OrgTeam*) {
  return {.name = "OrgTeam",
          .description = "A team shared with a whole company (roles and names only).",
          .fields = {
              {.member = "description", .defaulted = true},
          }};
}

json::RecordSpec record_spec(const OrgTeams*) { return {.name = "OrgTeams"}; }

json::RecordSpec record_spec(const ShareOrgTeam*) {
  return {.name = "ShareOrgTeam",
          .fields = {
              {.member = "description", .defaulted = true},
          }};
}

}  // namespace kelvo::types
