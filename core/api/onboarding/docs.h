// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::onboarding::docs {

void suggest_config(openapi::Operation& o);
void pick_folder(openapi::Operation& o);
void repo_suggestions(openapi::Operation& o);
void save_config(openapi::Operation& o);
void propose_config(openapi::Operation& o);
void open_in(openapi::Operation& o);

}  // namespace kelvo::api::onboarding::docs
