// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::system::docs {

void health(openapi::Operation& o);
void version(openapi::Operation& o);
void auth_status(openapi::Operation& o);
void mint_one_time_code(openapi::Operation& o);
void shutdown(openapi::Operation& o);

}  // namespace kelvo::api::system::docs
