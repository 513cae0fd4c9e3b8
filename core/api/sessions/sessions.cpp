#include "core/api/sessions/handlers.h"

#include <memory>
#include <optional>
#include <string>

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/agent/agent_control.h"
#include "core/api/owner.h"
#include "core/api/reply.h"
#include "core/board/board.h"
#include "core/lifecycle/archive.h"
#include "core/lifecycle/creation.h"
#include "core/lifecycle/setup.h"
#include "core/log/log.h"
#include "core/runtime/task.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"
#include "core/usage/usage.h"

namespace kelvo::api::sessions {

namespace {

constexpr std::string_view kTarget = "kelvo_core::api::sessions";

}  // namespace

awaitable<Response> create_session(State state, Request& req) {
  auto body = co_await server::json_body<types::CreateSession>(req);
  if (!body) co_return std::move(body).rejection();
  std::string owner_ref = owner(state);
  // Answered once the row is stored; the worktree and the agent follow in
  // the background.
  auto created = co_await state.services->creation->create(std::move(*body), std::move(owner_ref), std::nullopt);
  if (!created) co_return err(std::move(created).error());
  usage::bump(state.db, "session_solo");
  co_return json_ok(*created);
}

awaitable<Response> list_sessions(State state, Request& req) {
  std::optional<bool> include_archived;
  server::Query query;
  query.optional("include_archived", include_archived);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  // Clients refetch the list after every event: its encoded body is kept
  // and shared until something in it changes.
  auto body = state.services->sessions->list_body(include_archived.value_or(false));
  if (!body) co_return err(std::move(body).error());
  co_return server::Response::json(200, std::move(*body));
}

awaitable<Response> get_session(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto session = state.services->sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> mark_read(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto marked = state.services->sessions->mark_read(*id);
  if (!marked) co_return err(std::move(marked).error());
  co_return no_body(204);
}

awaitable<Response> rename_session(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::RenameSession>(req);
  if (!body) co_return std::move(body).rejection();
  auto renamed = state.services->sessions->rename(*id, body->title);
  if (!renamed) co_return err(std::move(renamed).error());
  if (!*renamed) co_return err(Error::not_found("session"));
  co_return json_ok(**renamed);
}

awaitable<Response> archive(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Without a Content-Type there is no body and both flags are false.
  auto body = co_await server::optional_json_body<types::ArchiveRequest>(req);
  if (!body) co_return std::move(body).rejection();
  const types::ArchiveRequest flags = body->value_or(types::ArchiveRequest{});
  auto archived = co_await state.services->archiver->archive(*id, flags.discard_changes, flags.delete_branch);
  if (!archived) co_return err(std::move(archived).error());
  co_return no_body(204);
}

awaitable<Response> input(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SessionInput>(req);
  if (!body) co_return std::move(body).rejection();
  // An archived session's agent never runs again: it is told as such, not
  // as an agent to resume.
  if (auto live = state.services->sessions->load_live(*id); !live) co_return err(std::move(live).error());
  auto sent = co_await state.services->agent->send_input(std::move(*id), std::move(body->text));
  if (!sent) co_return err(std::move(sent).error());
  co_return no_body(204);
}

awaitable<Response> interrupt(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  if (auto live = state.services->sessions->load_live(*id); !live) co_return err(std::move(live).error());
  auto done = co_await state.services->agent->interrupt(std::move(*id));
  if (!done) co_return err(std::move(done).error());
  co_return no_body(204);
}

awaitable<Response> resume(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto started = co_await state.services->agent->start_agent(*id, true);
  if (!started) co_return err(std::move(started).error());
  // A card's work that stopped early goes on: the resume is the owner's go.
  auto carried = co_await state.services->board->carry_on(*id);
  if (!carried) co_return err(std::move(carried).error());
  auto session = state.services->sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> run_setup(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // An archived session has no setup status to tell from: it is refused
  // before its (empty) status is read as "no [setup] script".
  auto row = state.services->sessions->load_live(*id);
  if (!row) co_return err(std::move(row).error());
  const types::Session session = state.services->sessions->view_of(*row);
  if (!session.setup_status) {
    if (state.services->sessions->config_needs_approval(*id)) {
      co_return err(Error::conflict(
          "the commands in this project's kelvo.toml need your approval first"));
    }
    co_return err(Error::invalid("this project has no [setup] script in kelvo.toml"));
  }
  if (*session.setup_status == types::SetupStatus::running) {
    co_return err(Error::conflict("setup is already running"));
  }

  // The run outlives the request; the client follows it through the
  // session's setup status and log.
  state.services->sessions->tasks().spawn(
      [service = state.services->setup, session_id = *id]() -> awaitable<void> {
        auto ran = co_await service->run_setup(session_id);
        if (!ran) {
          log::warn(kTarget, "setup failed to start",
                    {{"session", session_id}, {"error", log::long_form(ran.error())}});
        }
      },
      "setup run");
  co_return no_body(202);
}

}  // namespace kelvo::api::sessions
