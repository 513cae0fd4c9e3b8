// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::account::docs {

void login_browser(openapi::Operation& o);
void login_device(openapi::Operation& o);
void refresh(openapi::Operation& o);
void logout(openapi::Operation& o);
void orgs(openapi::Operation& o);
void org_teams(openapi::Operation& o);
void share_org_team(openapi::Operation& o);

}  // namespace kelvo::api::account::docs
