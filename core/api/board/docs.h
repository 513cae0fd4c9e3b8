// The API-document entries of this folder's handlers, one builder per
// operation, registered with the handler in the route table.
#pragma once

namespace kelvo::openapi {
class Operation;
}

namespace kelvo::api::board::docs {

void get_board(openapi::Operation& o);
void lead_chat(openapi::Operation& o);
void start_lead_chat(openapi::Operation& o);
void set_auto_pickup(openapi::Operation& o);
void create_card(openapi::Operation& o);
void update_card(openapi::Operation& o);
void delete_card(openapi::Operation& o);
void card_comments(openapi::Operation& o);
void post_card_comment(openapi::Operation& o);
void undo_memory(openapi::Operation& o);
void approve_card(openapi::Operation& o);
void assist_card(openapi::Operation& o);
void create_teammate(openapi::Operation& o);
void save_team(openapi::Operation& o);
void update_teammate(openapi::Operation& o);
void remove_teammate(openapi::Operation& o);

}  // namespace kelvo::api::board::docs
