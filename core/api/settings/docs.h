// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::settings::docs {

void get_settings(openapi::Operation& o);
void put_settings(openapi::Operation& o);
void agents(openapi::Operation& o);

}  // namespace kelvo::api::settings::docs
