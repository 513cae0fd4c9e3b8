/*
 * Builds the two tables that tie the API's methods and paths to their handlers and document
 * entries. `op` makes one documented entry, and the two router functions add such entries path by
 * path to a local table, which they return by value; nothing is kept between calls. The table a
 * route stands in is the only thing here that tells public from protected, since the entries carry
 * no mark of it. The two WebSocket routes bypass `op` and so have no document entry.
 */
#include "core/api/routes.h"

#include "core/api/account/docs.h"
#include "core/api/account/handlers.h"
#include "core/api/board/docs.h"
#include "core/api/board/handlers.h"
#include "core/api/boardsync/docs.h"
#include "core/api/boardsync/handlers.h"
#include "core/api/changes/docs.h"
#include "core/api/changes/handlers.h"
#include "core/api/chat/docs.h"
#include "core/api/chat/handlers.h"
#include "core/api/checkpoints/docs.h"
#include "core/api/checkpoints/handlers.h"
#include "core/api/events_ws/socket.h"
#include "core/api/hooks/handlers.h"
#include "core/api/onboarding/docs.h"
#include "core/api/onboarding/handlers.h"
#include "core/api/openapi/operation.h"
#include "core/api/projects/docs.h"
#include "core/api/projects/handlers.h"
#include "core/api/pty_ws/socket.h"
#include "core/api/services/docs.h"
#include "core/api/services/handlers.h"
#include "core/api/sessions/docs.h"
#include "core/api/sessions/handlers.h"
#include "core/api/settings/docs.h"
#include "core/api/settings/handlers.h"
#include "core/api/system/docs.h"
#include "core/api/system/system.h"
#include "core/api/teams/docs.h"
#include "core/api/teams/handlers.h"
#include "core/api/uploads/docs.h"
#include "core/api/uploads/handlers.h"

namespace kelvo::api {
namespace {

using server::Method;
using MethodRoute = RouteTable::MethodRoute;

// A documented route: method, handler, tag, operation id and the builder of
// its document entry, declared beside the handler.
MethodRoute op(Method method, RouteTable::Handler handler, const char* tag, const char* operation_id,
               void (*doc)(openapi::Operation&)) {
  // Both names arrive as string literals from the tables below, so their storage lasts for the
  // whole run. The handler is taken by value and moved on, which saves a second copy. `doc` is a
  // plain function pointer, so a capturing lambda can't be passed as a builder.
  return MethodRoute{method, std::move(handler), openapi::route_doc(tag, operation_id, doc)};
}

// Short names let a row read method first, as an HTTP request line does. The unnamed namespace
// keeps them out of other source files.
constexpr Method GET = Method::Get;
constexpr Method POST = Method::Post;
constexpr Method PUT = Method::Put;
constexpr Method PATCH = Method::Patch;
constexpr Method DELETE = Method::Delete;

}  // namespace

// A route added here lands outside the protected table, so an endpoint that needs a known caller
// belongs in `protected_router`.
RouteTable public_router() {
  RouteTable r;
  // Handler, operation id and document builder share one name, here `health`, and the rows below
  // keep to that. OpenAPI wants operation ids unique across the whole document, so a new id must
  // differ from those in both tables.
  r.route("/health", {op(GET, system::health, "system", "health", system::docs::health)});
  return r;
}

// A new method for a path that is already listed goes into that path's braces, not into a second
// `route` call. Placeholder names must match what the handlers ask `path_param` for:
// `start_service`, for example, reads `id` and `name`.
RouteTable protected_router() {
  RouteTable r;
  r.route("/version", {op(GET, system::version, "system", "version", system::docs::version)});
  // The `auth` tag spans two namespaces: the status and the one-time code come from `system`,
  // while login, refresh and logout come from `account`. The tag groups entries in the document
  // and has no part in choosing the handler.
  r.route("/auth/status", {op(GET, system::auth_status, "auth", "auth_status", system::docs::auth_status)});
  r.route("/auth/local/code", {op(POST, system::mint_one_time_code, "auth", "mint_one_time_code", system::docs::mint_one_time_code)});
  r.route("/system/shutdown", {op(POST, system::shutdown, "system", "shutdown", system::docs::shutdown)});
  r.route("/auth/login/browser", {op(POST, account::login_browser, "auth", "login_browser", account::docs::login_browser)});
  r.route("/auth/login/device", {op(POST, account::login_device, "auth", "login_device", account::docs::login_device)});
  r.route("/auth/refresh", {op(POST, account::refresh, "auth", "refresh", account::docs::refresh)});
  r.route("/auth/logout", {op(POST, account::logout, "auth", "logout", account::docs::logout)});
  r.route("/account/orgs", {op(GET, account::orgs, "auth", "orgs", account::docs::orgs)});
  // The same placeholder name `id` serves orgs, projects, cards, teammates, uploads, sessions and
  // teams. The segment before it tells which one is meant.
  r.route("/account/orgs/{id}/teams",
          {op(GET, account::org_teams, "auth", "org_teams", account::docs::org_teams),
           op(POST, account::share_org_team, "auth", "share_org_team", account::docs::share_org_team)});
  r.route("/projects",
          {op(GET, projects::list_projects, "projects", "list_projects", projects::docs::list_projects),
           op(POST, projects::register_project, "projects", "register_project", projects::docs::register_project)});
  // Only DELETE and PATCH are registered for a single project; GET exists on the list above and on
  // subpaths such as `/projects/{id}/board`.
  r.route("/projects/{id}",
          {op(DELETE, projects::remove_project, "projects", "remove_project", projects::docs::remove_project),
           op(PATCH, projects::update_project, "projects", "update_project", projects::docs::update_project)});
  r.route("/projects/{id}/branches", {op(GET, projects::branches, "projects", "branches", projects::docs::branches)});
  // Handlers from `onboarding` are spread over project, session and system paths, so look for them
  // by namespace rather than by path prefix.
  r.route("/projects/{id}/suggest-config", {op(GET, onboarding::suggest_config, "projects", "suggest_config", onboarding::docs::suggest_config)});
  // This path has the same shape as `/projects/{id}`, with `workspace` in the place of the id. The
  // two have no method in common: POST here, DELETE and PATCH there.
  r.route("/projects/workspace", {op(POST, projects::create_workspace, "projects", "create_workspace", projects::docs::create_workspace)});
  r.route("/uploads", {op(POST, uploads::upload, "uploads", "upload", uploads::docs::upload)});
  // Path and tag differ on purpose of grouping: the entry sits under `/system` but is listed in
  // the document with the `projects` operations.
  r.route("/system/pick-folder", {op(POST, onboarding::pick_folder, "projects", "pick_folder", onboarding::docs::pick_folder)});
  r.route("/projects/{id}/board", {op(GET, board::get_board, "board", "get_board", board::docs::get_board)});
  // By HTTP's rules a GET must not change state, so starting the lead chat is a POST handler of
  // its own and reading it must not start one.
  r.route("/projects/{id}/lead-chat", {op(GET, board::lead_chat, "board", "lead_chat", board::docs::lead_chat),
                                       op(POST, board::start_lead_chat, "board", "start_lead_chat", board::docs::start_lead_chat)});
  // PUT is idempotent in HTTP, so a client may repeat the request. The handler therefore has to
  // set the state it is given and not flip the current one.
  r.route("/projects/{id}/board/auto", {op(PUT, board::set_auto_pickup, "board", "set_auto_pickup", board::docs::set_auto_pickup)});
  r.route("/projects/{id}/cards", {op(POST, board::create_card, "board", "create_card", board::docs::create_card)});
  // Cards are created under their project but changed and deleted by card id alone, so these
  // handlers get no project id from the path.
  r.route("/cards/{id}", {op(PATCH, board::update_card, "board", "update_card", board::docs::update_card),
                          op(DELETE, board::delete_card, "board", "delete_card", board::docs::delete_card)});
  r.route("/cards/{id}/comments", {op(GET, board::card_comments, "board", "card_comments", board::docs::card_comments),
                                   op(POST, board::post_card_comment, "board", "post_card_comment", board::docs::post_card_comment)});
  // The second placeholder needs a name of its own because `id` already holds the card's segment.
  r.route("/cards/{id}/comments/{comment_id}/undo", {op(POST, board::undo_memory, "board", "undo_memory", board::docs::undo_memory)});
  r.route("/cards/{id}/approve", {op(POST, board::approve_card, "board", "approve_card", board::docs::approve_card)});
  r.route("/cards/{id}/assist", {op(POST, board::assist_card, "board", "assist_card", board::docs::assist_card)});
  // The two `/integrations` routes carry no project id, unlike the link and sync routes that
  // follow. All four come from `boardsync` and share the `board` tag.
  r.route("/integrations/mcp", {op(GET, boardsync::mcp_servers, "board", "mcp_servers", boardsync::docs::mcp_servers)});
  r.route("/integrations/discover", {op(POST, boardsync::discover_boards, "board", "discover_boards", boardsync::docs::discover_boards)});
  r.route("/projects/{id}/board-link", {op(PUT, boardsync::set_board_link, "board", "set_board_link", boardsync::docs::set_board_link)});
  r.route("/projects/{id}/board/sync", {op(POST, boardsync::sync_board, "board", "sync_board", boardsync::docs::sync_board)});
  r.route("/projects/{id}/teammates", {op(POST, board::create_teammate, "board", "create_teammate", board::docs::create_teammate)});
  r.route("/projects/{id}/team-config", {op(PUT, board::save_team, "board", "save_team", board::docs::save_team)});
  // Teammates follow the pattern of cards: created under a project, then updated and removed by
  // their own id.
  r.route("/teammates/{id}", {op(PATCH, board::update_teammate, "board", "update_teammate", board::docs::update_teammate),
                              op(DELETE, board::remove_teammate, "board", "remove_teammate", board::docs::remove_teammate)});
  // Relative to the API root, `/uploads/7/a.png` gives `id` the value `7` and `name` the value
  // `a.png`. The upload itself is a POST to `/uploads`, without either.
  r.route("/uploads/{id}/{name}", {op(GET, uploads::get_upload, "uploads", "get_upload", uploads::docs::get_upload)});
  // Three similar paths lead to different places: `/projects/{id}/team` is read through `teams`,
  // `/projects/{id}/team-config` is saved through `board`, and `/teams` is a collection of its
  // own.
  r.route("/projects/{id}/team", {op(GET, teams::project_team, "projects", "project_team", teams::docs::project_team)});
  r.route("/projects/suggestions", {op(GET, onboarding::repo_suggestions, "projects", "repo_suggestions", onboarding::docs::repo_suggestions)});
  r.route("/sessions/{id}/open", {op(POST, onboarding::open_in, "sessions", "open_in", onboarding::docs::open_in)});
  r.route("/sessions/{id}/chat", {op(GET, chat::chat_items, "sessions", "chat_items", chat::docs::chat_items)});
  // `permission` and `permission-mode` are separate endpoints: a POST that answers a permission
  // request, and a PUT that sets the mode.
  r.route("/sessions/{id}/permission", {op(POST, chat::answer_permission, "sessions", "answer_permission", chat::docs::answer_permission)});
  r.route("/sessions/{id}/permission-mode", {op(PUT, chat::set_permission_mode, "sessions", "set_permission_mode", chat::docs::set_permission_mode)});
  r.route("/sessions/{id}/model", {op(PUT, chat::set_model, "sessions", "set_model", chat::docs::set_model)});
  r.route("/sessions/{id}/title", {op(PUT, sessions::rename_session, "sessions", "rename_session", sessions::docs::rename_session)});
  // The terminal is opened by `services`, not `sessions`, yet it is documented under the
  // `sessions` tag because its path hangs off a session.
  r.route("/sessions/{id}/terminal", {op(POST, services::open_terminal, "sessions", "open_terminal", services::docs::open_terminal)});
  r.route("/team-templates", {op(GET, teams::team_templates, "teams", "team_templates", teams::docs::team_templates)});
  r.route("/teams",
          {op(GET, teams::list_teams, "teams", "list_teams", teams::docs::list_teams), op(POST, teams::create_team, "teams", "create_team", teams::docs::create_team)});
  // GET `/teams/suggest` also fits `/teams/{id}`, which takes GET too. The fixed segment has to
  // win over the placeholder, or `suggest` would reach `get_team` as a team id.
  r.route("/teams/suggest", {op(GET, teams::suggest_team, "teams", "suggest_team", teams::docs::suggest_team)});
  r.route("/teams/{id}", {op(GET, teams::get_team, "teams", "get_team", teams::docs::get_team)});
  r.route("/teams/{id}/members", {op(POST, teams::add_member, "teams", "add_member", teams::docs::add_member)});
  r.route("/teams/{id}/archive", {op(POST, teams::archive_team, "teams", "archive_team", teams::docs::archive_team)});
  r.route("/teams/{id}/title", {op(PUT, teams::rename_team, "teams", "rename_team", teams::docs::rename_team)});
  r.route("/teams/{id}/messages",
          {op(GET, teams::team_messages, "teams", "team_messages", teams::docs::team_messages),
           op(POST, teams::post_team_message, "teams", "post_team_message", teams::docs::post_team_message)});
  r.route("/settings",
          {op(GET, settings::get_settings, "settings", "get_settings", settings::docs::get_settings),
           op(PUT, settings::put_settings, "settings", "put_settings", settings::docs::put_settings)});
  r.route("/projects/{id}/config", {op(PUT, onboarding::save_config, "projects", "save_config", onboarding::docs::save_config)});
  r.route("/projects/{id}/config/propose", {op(POST, onboarding::propose_config, "projects", "propose_config", onboarding::docs::propose_config)});
  // Reading and granting trust belong to `projects`, while saving and proposing the config belong
  // to `onboarding`. A change to the config endpoints may therefore touch both namespaces.
  r.route("/projects/{id}/config/trust",
          {op(GET, projects::config_trust, "projects", "config_trust", projects::docs::config_trust),
           op(POST, projects::approve_config, "projects", "approve_config", projects::docs::approve_config)});
  r.route("/agents", {op(GET, settings::agents, "agents", "agents", settings::docs::agents)});
  r.route("/sessions",
          {op(GET, sessions::list_sessions, "sessions", "list_sessions", sessions::docs::list_sessions),
           op(POST, sessions::create_session, "sessions", "create_session", sessions::docs::create_session)});
  // No DELETE is registered for a session; the `/archive` route below is what retires one.
  r.route("/sessions/{id}", {op(GET, sessions::get_session, "sessions", "get_session", sessions::docs::get_session)});
  r.route("/sessions/{id}/input", {op(POST, sessions::input, "sessions", "input", sessions::docs::input)});
  r.route("/sessions/{id}/interrupt", {op(POST, sessions::interrupt, "sessions", "interrupt", sessions::docs::interrupt)});
  r.route("/sessions/{id}/setup", {op(POST, sessions::run_setup, "sessions", "run_setup", sessions::docs::run_setup)});
  r.route("/sessions/{id}/resume", {op(POST, sessions::resume, "sessions", "resume", sessions::docs::resume)});
  r.route("/sessions/{id}/read", {op(POST, sessions::mark_read, "sessions", "mark_read", sessions::docs::mark_read)});
  r.route("/sessions/{id}/changes", {op(GET, changes::changes, "sessions", "changes", changes::docs::changes)});
  r.route("/sessions/{id}/diff", {op(GET, changes::diff, "sessions", "diff", changes::docs::diff)});
  r.route("/sessions/{id}/commit", {op(POST, changes::commit, "sessions", "commit", changes::docs::commit)});
  r.route("/sessions/{id}/push", {op(POST, changes::push, "sessions", "push", changes::docs::push)});
  r.route("/sessions/{id}/archive", {op(POST, sessions::archive, "sessions", "archive", sessions::docs::archive)});
  // For `/sessions/s1/services/web/start` the handler reads `s1` as `id` and `web` as `name`.
  // Start and stop are fixed last segments, so each has its own path and handler.
  r.route("/sessions/{id}/services/{name}/start",
          {op(POST, services::start_service, "sessions", "start_service", services::docs::start_service)});
  r.route("/sessions/{id}/services/{name}/stop",
          {op(POST, services::stop_service, "sessions", "stop_service", services::docs::stop_service)});
  r.route("/sessions/{id}/checkpoints",
          {op(GET, checkpoints::checkpoints, "sessions", "checkpoints", checkpoints::docs::checkpoints),
           op(POST, checkpoints::create_checkpoint, "sessions", "create_checkpoint", checkpoints::docs::create_checkpoint)});
  // A checkpoint is addressed by `seq` together with the session's `id`, so the handler needs both
  // values from the path.
  r.route("/sessions/{id}/checkpoints/{seq}/restore",
          {op(POST, checkpoints::restore_checkpoint, "sessions", "restore_checkpoint", checkpoints::docs::restore_checkpoint)});
  r.route("/sessions/{id}/comments", {op(POST, changes::send_comments, "sessions", "send_comments", changes::docs::send_comments)});
  r.route("/sessions/{id}/pr",
          {op(POST, changes::create_pr, "sessions", "create_pr", changes::docs::create_pr),
           op(GET, changes::pr_status, "sessions", "pr_status", changes::docs::pr_status)});
  // The WebSockets, undocumented, one at a time after every documented route.
  r.route("/ws/events", {MethodRoute{GET, events_ws::handler, std::nullopt}});
  // A WebSocket opens with an HTTP GET that asks for an upgrade, hence the method. `std::nullopt`
  // stands where `op` would put the document entry.
  r.route("/ws/pty/{id}", {MethodRoute{GET, pty_ws::ws_handler, std::nullopt}});
  return r;
}

}  // namespace kelvo::api
