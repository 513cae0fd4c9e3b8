// Steering a session: input, interrupt, resume, running the setup script
// again, and pushing its branch.
#include <memory>
#include <string>

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/reply.h"
#include "core/log/log.h"
#include "core/runtime/task.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::sessions {

namespace {

// The log target that marks the warning of a failed background setup run.
constexpr std::string_view kTarget = "kelvo_core::api::sessions";

}  // namespace

awaitable<Response> input(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The path is checked first, so a request with a bad id is turned away before its body is
  // consumed.
  auto body = co_await server::json_body<types::SessionInput>(req);
  if (!body) co_return std::move(body).rejection();
  auto sent = co_await state.sessions->send_input(std::move(*id), std::move(body->text));
  if (!sent) co_return err(std::move(sent).error());
  co_return no_body(204);
}

awaitable<Response> interrupt(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto done = co_await state.sessions->interrupt(std::move(*id));
  if (!done) co_return err(std::move(done).error());
  co_return no_body(204);
}

awaitable<Response> resume(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // `id` is passed without a move because the session is read again below, so that the answer
  // shows the record after the start.
  auto started = co_await state.sessions->start_agent(*id, true);
  if (!started) co_return err(std::move(started).error());
  auto session = state.sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> run_setup(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto session = state.sessions->get(*id);
  if (!session) co_return err(std::move(session).error());
  // A missing setup status has two causes, told apart here. Commands that still await approval
  // give a conflict the user can clear by approving; otherwise the project has no setup script.
  // The checks must come before the dereference of `setup_status` below.
  if (!session->setup_status) {
    if (state.sessions->config_needs_approval(*id)) {
      co_return err(::kelvo::sessions::conflict(
          "the commands in this project's kelvo.toml need your approval first"));
    }
    co_return err(Error("this project has no [setup] script in kelvo.toml"));
  }
  if (*session->setup_status == "running") {
    co_return err(::kelvo::sessions::conflict("setup is already running"));
  }

  // The run outlives the request; the client follows it through the
  // session's setup status and log.
  const auto ex = co_await boost::asio::this_coro::executor;
  // The closure takes its own copies of the service handle and the id, because the handler's
  // locals are gone once it returns. Captures of a lambda coroutine live in the closure object and
  // not in the coroutine frame, so the closure has to stay alive until the run ends.
  runtime::spawn(
      runtime::Runtime::of(ex),
      [service = state.sessions, session_id = *id]() -> awaitable<void> {
        auto ran = co_await service->run_setup(session_id);
        // The client already has its answer by the time this result matters, so a failure can only
        // go to the log.
        if (!ran) {
          log::warn(kTarget, "setup failed to start",
                    {{"session", session_id}, {"error", log::long_form(ran.error())}});
        }
      },
      "setup run");
  // 202 means accepted, not finished: the script's outcome is not part of this answer.
  co_return no_body(202);
}

awaitable<Response> push(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The handler waits for the push to end, unlike `run_setup`, so a failure reaches the client
  // directly and the output comes back in the answer.
  auto output = co_await state.sessions->push(std::move(*id));
  if (!output) co_return err(std::move(output).error());
  co_return json_ok(types::PushResult{std::move(*output)});
}

}  // namespace kelvo::api::sessions
