// Creating a session.
#include "api-types/session.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/owner.h"
#include "core/api/sessions/reply.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"
#include "core/usage/usage.h"

namespace kelvo::api::sessions {

awaitable<Response> create_session(State state, Request& req) {
  auto body = co_await server::json_body<types::CreateSession>(req);
  if (!body) co_return std::move(body).rejection();
  std::string owner_ref = owner(state);
  // Answered once the row is stored; the worktree and the agent follow in
  // the background.
  auto created = co_await state.sessions->create_with(std::move(*body), std::move(owner_ref), std::nullopt);
  if (!created) co_return err(std::move(created).error());
  usage::bump(state.db, "session_solo");
  co_return json_ok(*created);
}

}  // namespace kelvo::api::sessions
