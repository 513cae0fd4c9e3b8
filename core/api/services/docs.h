// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::services::docs {

void open_terminal(openapi::Operation& o);
void start_service(openapi::Operation& o);
void stop_service(openapi::Operation& o);

}  // namespace kelvo::api::services::docs
