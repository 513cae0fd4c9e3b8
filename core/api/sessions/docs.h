// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::sessions::docs {

void rename_session(openapi::Operation& o);
void list_sessions(openapi::Operation& o);
void create_session(openapi::Operation& o);
void get_session(openapi::Operation& o);
void input(openapi::Operation& o);
void interrupt(openapi::Operation& o);
void run_setup(openapi::Operation& o);
void resume(openapi::Operation& o);
void mark_read(openapi::Operation& o);
void archive(openapi::Operation& o);

}  // namespace kelvo::api::sessions::docs
