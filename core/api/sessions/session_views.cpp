// Listing, reading, marking read, renaming and archiving sessions, and the
// files a session changed.
#include <optional>
#include <string>

#include "api-types/session.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/reply.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::sessions {

awaitable<Response> list_sessions(State state, Request& req) {
  // Stays empty when the query leaves the parameter out, and value_or below turns that into false:
  // no parameter lists without archived sessions, just as an explicit false does.
  std::optional<bool> include_archived;
  server::Query query;
  query.optional("include_archived", include_archived);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  auto list = state.sessions->list(include_archived.value_or(false));
  if (!list) co_return err(std::move(list).error());
  co_return json_ok(*list);
}

awaitable<Response> get_session(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto session = state.sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

// Answers 204 without the record, so a client that wants the session's new state has to read it
// separately.
awaitable<Response> mark_read(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto marked = state.sessions->mark_read(*id);
  if (!marked) co_return err(std::move(marked).error());
  co_return no_body(204);
}

awaitable<Response> rename_session(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::RenameSession>(req);
  if (!body) co_return std::move(body).rejection();
  // The id is lent, not moved, because the read that makes up the answer needs it again. Nothing
  // here trims or checks the title.
  auto renamed = state.sessions->rename(*id, body->title);
  if (!renamed) co_return err(std::move(renamed).error());
  // The update does not know whether a row matched; reading the session
  // back answers 404 for an unknown id.
  auto session = state.sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> changes(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Awaited, unlike the plain reads above, and the id is moved in since nothing after this call
  // uses it.
  auto files = co_await state.sessions->changed_files(std::move(*id));
  if (!files) co_return err(std::move(files).error());
  co_return json_ok(*files);
}

awaitable<Response> archive(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Without a Content-Type there is no body and both flags are false.
  auto body = co_await server::optional_json_body<types::ArchiveRequest>(req);
  if (!body) co_return std::move(body).rejection();
  // `body` has two layers: the outer one, checked above, tells whether reading failed, the inner
  // one whether a body was sent at all. An absent body becomes a default ArchiveRequest here.
  const types::ArchiveRequest flags = body->value_or(types::ArchiveRequest{});
  // The 204 below is sent only after the awaited archive call has returned, so a refusal still
  // reaches the client as an error.
  auto archived = co_await state.sessions->archive(*id, flags.discard_changes, flags.delete_branch);
  if (!archived) co_return err(std::move(archived).error());
  co_return no_body(204);
}

}  // namespace kelvo::api::sessions
