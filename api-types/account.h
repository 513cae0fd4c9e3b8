// Records of the account: the sign-in status clients poll, the answers that
// start a browser or device sign-in, the one-time login code of a browser on
// the local core, and the companies (organisations) of the signed-in account
// with the team definitions shared with them.
//
// They hold no behaviour; the account service fills and consumes them. The
// company and shared-team records (`Orgs`, `OrgTeams`, `OrgTeam`) are also
// what the cloud account server answers, under the same keys: read those
// answers with `json::read<T>` on the answer's text, never through a generic
// parse first, so that a repeated key is refused ("duplicate field `{}`")
// rather than silently keeping the last one. An element of a list that fails
// fails the whole answer; nothing of it is used.
//
// Writers always write every key; an absent value is `null`. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-types/teammate.h"
#include "json/record.h"

namespace kelvo::types {

struct AccountUser {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
};
BOOST_DESCRIBE_STRUCT(AccountUser, (), (id, email, display_name))
json::RecordSpec record_spec(const AccountUser*);

struct AuthStatus {
  bool signed_in = false;
  std::optional<AccountUser> user;  // given exactly while signed_in
  std::optional<std::string> plan;
  bool login_pending = false;
  std::optional<std::string> last_error;
  std::string account_server;  // base address of the account server
};
BOOST_DESCRIBE_STRUCT(AuthStatus, (), (signed_in, user, plan, login_pending, last_error, account_server))
json::RecordSpec record_spec(const AuthStatus*);

struct BrowserLoginRequest {
  bool open_browser = false;
};
BOOST_DESCRIBE_STRUCT(BrowserLoginRequest, (), (open_browser))
json::RecordSpec record_spec(const BrowserLoginRequest*);

struct BrowserLogin {
  std::string url;
  bool opened = false;
};
BOOST_DESCRIBE_STRUCT(BrowserLogin, (), (url, opened))
json::RecordSpec record_spec(const BrowserLogin*);

struct DeviceLogin {
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;  // seconds
};
BOOST_DESCRIBE_STRUCT(DeviceLogin, (), (user_code, verification_uri, verification_uri_complete, expires_in))
json::RecordSpec record_spec(const DeviceLogin*);

struct OneTimeCode {
  std::string code;
  std::string url;
  std::uint64_t expires_in_secs = 0;
};
BOOST_DESCRIBE_STRUCT(OneTimeCode, (), (code, url, expires_in_secs))
json::RecordSpec record_spec(const OneTimeCode*);

struct Org {
  std::string id;
  std::string name;
  std::string slug;
  std::string role;  // owner | admin | member | viewer, kept as plain text
  std::string plan;
  bool org_teams = false;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(Org, (), (id, name, slug, role, plan, org_teams, url))
json::RecordSpec record_spec(const Org*);

struct Orgs {
  std::vector<Org> orgs;  // in the account server's order
  std::string new_url;
};
BOOST_DESCRIBE_STRUCT(Orgs, (), (orgs, new_url))
json::RecordSpec record_spec(const Orgs*);

struct OrgTeam {
  std::string id;
  std::string name;
  std::string description;
  std::vector<TeamMemberSpec> members;
  std::optional<std::string> created_by;
};
BOOST_DESCRIBE_STRUCT(OrgTeam, (), (id, name, description, members, created_by))
json::RecordSpec record_spec(const OrgTeam*);

struct OrgTeams {
  std::vector<OrgTeam> teams;  // in the account server's order
};
BOOST_DESCRIBE_STRUCT(OrgTeams, (), (teams))
json::RecordSpec record_spec(const OrgTeams*);

struct ShareOrgTeam {
  std::string name;
  std::string description;
  std::vector<TeamMemberSpec> members;
};
BOOST_DESCRIBE_STRUCT(ShareOrgTeam, (), (name, description, members))
json::RecordSpec record_spec(const ShareOrgTeam*);

}  // namespace kelvo::types
