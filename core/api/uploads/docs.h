// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::uploads::docs {

void upload(openapi::Operation& o);
void get_upload(openapi::Operation& o);

}  // namespace kelvo::api::uploads::docs
