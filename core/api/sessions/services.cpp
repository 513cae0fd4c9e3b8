// A session's services, its shell terminal and its checkpoints.
#include <optional>
#include <string>

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/reply.h"
#include "core/server/extract.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::sessions {

// Starts the named service, then answers with the whole session record instead of the start's own
// result, which serves only as a check for failure.
awaitable<Response> start_service(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto name = server::path_param(req, "name");
  if (!name) co_return std::move(name).rejection();
  // The id is passed without a move because the read below needs it again; the name has no later
  // use and is moved.
  auto started = co_await state.sessions->start_service(*id, std::move(*name));
  if (!started) co_return err(std::move(started).error());
  auto session = state.sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> stop_service(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto name = server::path_param(req, "name");
  if (!name) co_return std::move(name).rejection();
  // Stopping never fails: nothing running under that name is fine. The
  // record read right after may still show the service until its exit is
  // noticed, which a later session_updated brings.
  (void)state.sessions->stop_service(*id, *name);
  // With the stop's result dropped, this read is the one step after the path checks that can still
  // turn the answer into an error.
  auto session = state.sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> open_terminal(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto process_id = co_await state.sessions->open_terminal(std::move(*id));
  if (!process_id) co_return err(std::move(process_id).error());
  co_return json_ok(types::TerminalOpened{std::move(*process_id)});
}

awaitable<Response> checkpoints(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // A plain call without co_await, unlike taking or restoring a checkpoint below; the id can
  // therefore be lent instead of moved.
  auto list = state.sessions->checkpoints(*id);
  if (!list) co_return err(std::move(list).error());
  co_return json_ok(*list);
}

awaitable<Response> create_checkpoint(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The label is fixed here, and no request body is read, so a client cannot name its own
  // checkpoint through this handler.
  auto taken = co_await state.sessions->checkpoint(std::move(*id), "Manual checkpoint");
  if (!taken) co_return err(std::move(taken).error());
  // Nothing changed since the latest checkpoint: 200 with `null`.
  co_return json_ok(*taken);
}

awaitable<Response> restore_checkpoint(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The sequence number is parsed as a signed 64-bit integer before the service is called, so a
  // malformed one ends the request with nothing restored.
  auto seq = server::path_param_i64(req, "seq");
  if (!seq) co_return std::move(seq).rejection();
  auto restored = co_await state.sessions->restore_checkpoint(std::move(*id), *seq);
  if (!restored) co_return err(std::move(restored).error());
  co_return no_body(204);
}

}  // namespace kelvo::api::sessions
