/*
 * Each handler turns a request into one call on the onboarding service and the outcome into a
 * reply. An input that cannot be read ends the handler with the rejection it carries, a service
 * error goes through `err`, and a value through `json_ok`. The state is taken by value, so each
 * coroutine keeps its own copy while suspended; the request is a reference and must outlive the
 * coroutine.
 */
#include <optional>
#include <string>
#include <vector>

#include "api-types/config_edit.h"
#include "api-types/onboarding.h"
#include "core/api/onboarding/handlers.h"
#include "core/api/reply.h"
#include "core/host/host_identity.h"
#include "core/onboarding/onboarding.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"

namespace kelvo::api::onboarding {

namespace {

// Tells where the core runs, not where the request came from.
bool on_this_computer(const State& state) { return state.host->kind == types::HostKind::local; }

}  // namespace

awaitable<Response> suggest_config(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto suggestion = co_await state.services->onboarding->suggest_config(std::move(*id));
  if (!suggestion) co_return err(std::move(suggestion).error());
  co_return json_ok(*suggestion);
}

awaitable<Response> repo_suggestions(State state, Request& req) {
  std::optional<std::uint64_t> limit;
  server::Query query;
  // Names the parameter and its target; `read` below is what takes the request, so `limit` is not
  // to be used before it.
  query.optional("limit", limit);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  // Tested after the query, so a `limit` that cannot be read is rejected on every kind of host.
  // Elsewhere the caller gets a successful empty list, not an error, and the service is not
  // called.
  if (!on_this_computer(state)) co_return json_ok(std::vector<types::RepoSuggestion>{});
  auto found = co_await state.services->onboarding->repo_suggestions(limit);
  if (!found) co_return err(std::move(found).error());
  co_return json_ok(*found);
}

awaitable<Response> pick_folder(State state, Request&) {
  auto picked = co_await state.services->onboarding->pick_folder();
  if (!picked) co_return err(std::move(picked).error());
  co_return json_ok(*picked);
}

awaitable<Response> open_in(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::OpenRequest>(req);
  if (!body) co_return std::move(body).rejection();
  // Stands after both reads, so an unreadable id or body is reported first even where opening is
  // refused anyway. The service is not reached from here.
  if (!on_this_computer(state)) co_return err(Error::invalid("only available when Kelvo runs on this computer"));
  auto opened = co_await state.services->onboarding->open_in(std::move(*id), std::move(body->target));
  if (!opened) co_return err(std::move(opened).error());
  co_return json_ok(*opened);
}

awaitable<Response> save_config(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SaveConfig>(req);
  if (!body) co_return std::move(body).rejection();
  auto project = co_await state.services->onboarding->save_config(std::move(*id), std::move(*body));
  if (!project) co_return err(std::move(project).error());
  co_return json_ok(*project);
}

awaitable<Response> propose_config(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::ProposeConfig>(req);
  if (!body) co_return std::move(body).rejection();
  // Only the request text goes to the service. The proposal is returned to the caller; this
  // handler does not pass it to `save_config`.
  auto proposal = co_await state.services->onboarding->propose_config(std::move(*id), std::move(body->request));
  if (!proposal) co_return err(std::move(proposal).error());
  co_return json_ok(*proposal);
}

}  // namespace kelvo::api::onboarding
