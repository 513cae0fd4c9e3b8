/*
 * Turns HTTP requests about projects into calls on the project, workspace and git code, and their
 * results into responses. The handlers go the same way: read and check any inputs, call the
 * service, then map a failure with err and a success with json_ok or no_body. A bad input ends the
 * handler with the reader's own rejection before a service is called.
 */
#include "core/api/projects/handlers.h"

#include <optional>
#include <string>

#include "api-types/project.h"
#include "core/api/owner.h"
#include "core/api/reply.h"
#include "core/git/git.h"
#include "core/projects/projects.h"
#include "core/projects/workspaces.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::projects {

awaitable<Response> list_projects(State state, Request&) {
  auto projects = state.services->projects->projects();
  if (!projects) co_return err(std::move(projects).error());
  co_return json_ok(*projects);
}

awaitable<Response> register_project(State state, Request& req) {
  auto body = co_await server::json_body<types::RegisterProject>(req);
  if (!body) co_return std::move(body).rejection();
  // Taken once the body has arrived, so it names the account signed in at that moment, not when
  // the request began.
  std::string owner_ref = owner(state);
  auto project = co_await state.services->projects->add_project(std::move(body->path), std::move(owner_ref), body->init);
  if (!project) co_return err(std::move(project).error());
  co_return json_ok(*project);
}

awaitable<Response> update_project(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::UpdateProject>(req);
  if (!body) co_return std::move(body).rejection();
  auto project = co_await state.services->projects->update_project(std::string(*id), std::move(*body));
  if (!project) co_return err(std::move(project).error());
  co_return json_ok(*project);
}

awaitable<Response> branches(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto project = state.services->projects->project(*id);
  if (!project) co_return err(std::move(project).error());
  // A named local lives in the coroutine's frame, so repo outlasts the wait for git below. The
  // directory comes from the stored project; the client supplies only the id.
  git::Git repo(state.services->sessions->git_program(), project->root_path);
  auto names = co_await repo.branches();
  if (!names) co_return err(std::move(names).error());
  co_return json_ok(*names);
}

awaitable<Response> remove_project(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  std::optional<bool> archive_sessions;
  std::optional<bool> discard_changes;
  server::Query query;
  query.optional("archive_sessions", archive_sessions).optional("discard_changes", discard_changes);
  // Unlike the other readers, this one holds a value on failure: the finished rejection. A flag
  // the client left out stays unset and becomes false below, so a bare DELETE asks for neither
  // archiving nor discarding.
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  auto removed = co_await state.services->projects->remove_project(std::move(*id), archive_sessions.value_or(false),
                                                         discard_changes.value_or(false));
  if (!removed) co_return err(std::move(removed).error());
  co_return no_body(204);
}

awaitable<Response> create_workspace(State state, Request& req) {
  auto body = co_await server::json_body<types::CreateWorkspace>(req);
  if (!body) co_return std::move(body).rejection();
  std::string owner_ref = owner(state);
  auto project = co_await state.services->workspaces->create_workspace(std::move(*body), std::move(owner_ref));
  if (!project) co_return err(std::move(project).error());
  co_return json_ok(*project);
}

}  // namespace kelvo::api::projects
