// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::changes::docs {

void changes(openapi::Operation& o);
void diff(openapi::Operation& o);
void commit(openapi::Operation& o);
void push(openapi::Operation& o);
void send_comments(openapi::Operation& o);
void create_pr(openapi::Operation& o);
void pr_status(openapi::Operation& o);

}  // namespace kelvo::api::changes::docs
