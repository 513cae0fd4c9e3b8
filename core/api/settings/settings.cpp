#include "core/api/settings/handlers.h"

#include <exception>
#include <optional>
#include <string>

#include "api-types/read_settings.h"
#include "core/api/reply.h"
#include "core/runtime/task.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/settings/agent_programs.h"
#include "core/settings/settings_service.h"

namespace kelvo::api::settings {

awaitable<Response> get_settings(State state, Request&) { co_return json_ok(state.services->settings->settings()); }

awaitable<Response> put_settings(State state, Request& req) {
  // The body replaces the whole record: a key left out takes its default,
  // never the stored value.
  auto text = co_await server::json_body_text(req);
  if (!text) co_return std::move(text).rejection();
  auto body = types::read_settings(*text);
  if (!body) {
    const json::ReadError& e = body.error();
    co_return e.syntax ? server::json_syntax_rejection(e.reason()) : server::json_data_rejection(e.reason());
  }
  auto saved = state.services->settings->save_settings(std::move(*body));
  if (!saved) co_return err(std::move(saved).error());
  co_return json_ok(*saved);
}

awaitable<Response> agents(State state, Request& req) {
  std::optional<std::string> project_id;
  server::Query query;
  query.optional("project_id", project_id);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);

  // The version probes start programs and wait for them: off the async
  // threads, on a thread of the blocking pool (which runs them at once).
  auto service = state.services->programs;
  std::optional<Result<std::vector<types::AgentInfo>>> listed;
  std::string failure;
  try {
    auto probe = [service, project_id] { return service->agents(project_id); };
    listed.emplace(co_await runtime::spawn_blocking(probe));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the agent listing ended abnormally";
  }
  if (!listed) co_return err(Error(failure));
  if (!*listed) co_return err(std::move(*listed).error());
  co_return json_ok(**listed);
}

}  // namespace kelvo::api::settings
