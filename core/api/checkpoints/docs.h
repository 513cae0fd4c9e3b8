// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::checkpoints::docs {

void checkpoints(openapi::Operation& o);
void create_checkpoint(openapi::Operation& o);
void restore_checkpoint(openapi::Operation& o);

}  // namespace kelvo::api::checkpoints::docs
