/*
 * Describes the chat operations for the API document. The entries with a body name the same
 * request types that the handlers parse, and the success reply follows the handler: a list, a
 * session or an empty 204.
 */
#include "core/api/chat/docs.h"

#include "api-types/chat.h"
#include "api-types/session.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::chat::docs {

using openapi::Security;

void chat_items(openapi::Operation& o) {
  o.summary("The chat transcript of a chat-mode session.")
      .path("id")
      .returns_list<types::ChatItem>()
      .refuses({404, 500});
}

void answer_permission(openapi::Operation& o) {
  o.summary("Answer the agent's permission request (or `AskUserQuestion`).")
      .path("id")
      .body<types::PermissionAnswer>()
      .empty(204)
      .refuses({400, 404, 409, 500});
}

// Returns the session, where the model change below answers 204; a client has to treat the two
// differently.
void set_permission_mode(openapi::Operation& o) {
  o.summary("Change what the agent may do without asking (chat sessions).")
      .path("id")
      .body<types::SetPermissionMode>()
      .returns<types::Session>()
      .refuses({400, 404, 409, 500});
}

void set_model(openapi::Operation& o) {
  o.summary("Change a session's model and effort (applied from the next message).")
      .path("id")
      .body<types::SetModel>()
      .empty(204)
      .refuses({400, 404, 409, 500});
}

}  // namespace kelvo::api::chat::docs
