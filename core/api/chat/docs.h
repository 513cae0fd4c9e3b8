// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::chat::docs {

void chat_items(openapi::Operation& o);
void answer_permission(openapi::Operation& o);
void set_permission_mode(openapi::Operation& o);
void set_model(openapi::Operation& o);

}  // namespace kelvo::api::chat::docs
