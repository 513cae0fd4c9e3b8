// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::teams::docs {

void project_team(openapi::Operation& o);
void team_templates(openapi::Operation& o);
void list_teams(openapi::Operation& o);
void create_team(openapi::Operation& o);
void suggest_team(openapi::Operation& o);
void get_team(openapi::Operation& o);
void add_member(openapi::Operation& o);
void archive_team(openapi::Operation& o);
void rename_team(openapi::Operation& o);
void team_messages(openapi::Operation& o);
void post_team_message(openapi::Operation& o);

}  // namespace kelvo::api::teams::docs
