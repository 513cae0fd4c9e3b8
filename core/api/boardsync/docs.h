// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::boardsync::docs {

void mcp_servers(openapi::Operation& o);
void discover_boards(openapi::Operation& o);
void set_board_link(openapi::Operation& o);
void sync_board(openapi::Operation& o);

}  // namespace kelvo::api::boardsync::docs
