// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::projects::docs {

void list_projects(openapi::Operation& o);
void register_project(openapi::Operation& o);
void remove_project(openapi::Operation& o);
void update_project(openapi::Operation& o);
void branches(openapi::Operation& o);
void create_workspace(openapi::Operation& o);
void config_trust(openapi::Operation& o);
void approve_config(openapi::Operation& o);

}  // namespace kelvo::api::projects::docs
