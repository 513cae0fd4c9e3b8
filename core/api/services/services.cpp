/*
 * Starts and stops a session's services and opens its terminal. Each handler reads its path
 * parameters, returns the rejection of the first bad one, calls the service and maps a failure
 * through `err`. Start and stop then read the session back to answer with its record, while
 * opening a terminal answers with the process id alone.
 */
#include "core/api/services/handlers.h"

#include <optional>
#include <string>

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/api/reply.h"
#include "core/server/extract.h"
#include "core/services/run_services.h"
#include "core/services/terminals.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::services {

awaitable<Response> start_service(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto name = server::path_param(req, "name");
  if (!name) co_return std::move(name).rejection();
  // `id` is not moved because the session lookup below needs it again; `name` has its last use
  // here.
  auto started = co_await state.services->run_services->start_service(*id, std::move(*name));
  if (!started) co_return err(std::move(started).error());
  // This lookup can fail after the service has started, and the client then gets an error although
  // the start went through.
  auto session = state.services->sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> stop_service(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto name = server::path_param(req, "name");
  if (!name) co_return std::move(name).rejection();
  // Nothing running under that name is fine. The record read right after
  // may still show the service until its exit is noticed, which a later
  // session_updated brings.
  if (auto stopped = state.services->run_services->stop_service(*id, *name); !stopped) {
    co_return err(std::move(stopped).error());
  }
  auto session = state.services->sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> open_terminal(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto process_id = co_await state.services->terminals->open_terminal(std::move(*id));
  if (!process_id) co_return err(std::move(process_id).error());
  co_return json_ok(types::TerminalOpened{std::move(*process_id)});
}

}  // namespace kelvo::api::services
