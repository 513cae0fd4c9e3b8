#include "core/api/routes.h"

#include "core/api/board/handlers.h"
#include "core/api/boardsync/handlers.h"
#include "core/api/changes/handlers.h"
#include "core/api/chat/handlers.h"
#include "core/api/checkpoints/handlers.h"
#include "core/api/events_ws/socket.h"
#include "core/api/hooks/handlers.h"
#include "core/api/projects/handlers.h"
#include "core/api/pty_ws/socket.h"
#include "core/api/services/handlers.h"
#include "core/api/sessions/handlers.h"
#include "core/api/settings/handlers.h"
#include "core/api/system/system.h"
#include "core/api/teams/handlers.h"
#include "core/api/uploads/handlers.h"
#include "core/server/problem.h"

namespace kelvo::api {
namespace {

using server::Method;
using server::RouteDoc;
using MethodRoute = RouteTable::MethodRoute;

// A documented route: method, handler, tag and operation id.
MethodRoute op(Method method, RouteTable::Handler handler, const char* tag, const char* operation_id) {
  return MethodRoute{method, std::move(handler), RouteDoc{tag, operation_id, {}, {}}};
}

// A documented route whose handler is not built yet.
MethodRoute todo(Method method, const char* tag, const char* operation_id) {
  return op(method, not_built(operation_id), tag, operation_id);
}

constexpr Method GET = Method::Get;
constexpr Method POST = Method::Post;
constexpr Method PUT = Method::Put;
constexpr Method PATCH = Method::Patch;
constexpr Method DELETE = Method::Delete;

}  // namespace

RouteTable::Handler not_built(std::string operation_id) {
  return [operation_id](app::AppState, server::Request&) -> boost::asio::awaitable<server::Response> {
    co_return server::problem_response(501, "not-implemented", "Not implemented yet: " + operation_id);
  };
}

RouteTable public_router() {
  RouteTable r;
  r.route("/health", {op(GET, system::health, "system", "health")});
  return r;
}

RouteTable protected_router() {
  RouteTable r;
  r.route("/version", {op(GET, system::version, "system", "version")});
  r.route("/auth/status", {todo(GET, "auth", "auth_status")});
  r.route("/auth/local/code", {op(POST, system::mint_one_time_code, "auth", "mint_one_time_code")});
  r.route("/system/shutdown", {op(POST, system::shutdown, "system", "shutdown")});
  r.route("/auth/login/browser", {todo(POST, "auth", "login_browser")});
  r.route("/auth/login/device", {todo(POST, "auth", "login_device")});
  r.route("/auth/refresh", {todo(POST, "auth", "refresh")});
  r.route("/auth/logout", {todo(POST, "auth", "logout")});
  r.route("/account/orgs", {todo(GET, "auth", "orgs")});
  r.route("/account/orgs/{id}/teams", {todo(GET, "auth", "org_teams"), todo(POST, "auth", "share_org_team")});
  r.route("/projects",
          {op(GET, projects::list_projects, "projects", "list_projects"),
           op(POST, projects::register_project, "projects", "register_project")});
  r.route("/projects/{id}",
          {op(DELETE, projects::remove_project, "projects", "remove_project"),
           op(PATCH, projects::update_project, "projects", "update_project")});
  r.route("/projects/{id}/branches", {op(GET, projects::branches, "projects", "branches")});
  r.route("/projects/{id}/suggest-config", {todo(GET, "projects", "suggest_config")});
  r.route("/projects/workspace", {op(POST, projects::create_workspace, "projects", "create_workspace")});
  r.route("/uploads", {op(POST, uploads::upload, "uploads", "upload")});
  r.route("/system/pick-folder", {todo(POST, "projects", "pick_folder")});
  r.route("/projects/{id}/board", {op(GET, board::get_board, "board", "get_board")});
  r.route("/projects/{id}/lead-chat", {op(GET, board::lead_chat, "board", "lead_chat"),
                                       op(POST, board::start_lead_chat, "board", "start_lead_chat")});
  r.route("/projects/{id}/board/auto", {op(PUT, board::set_auto_pickup, "board", "set_auto_pickup")});
  r.route("/projects/{id}/cards", {op(POST, board::create_card, "board", "create_card")});
  r.route("/cards/{id}", {op(PATCH, board::update_card, "board", "update_card"),
                          op(DELETE, board::delete_card, "board", "delete_card")});
  r.route("/cards/{id}/comments", {op(GET, board::card_comments, "board", "card_comments"),
                                   op(POST, board::post_card_comment, "board", "post_card_comment")});
  r.route("/cards/{id}/comments/{comment_id}/undo", {op(POST, board::undo_memory, "board", "undo_memory")});
  r.route("/cards/{id}/approve", {op(POST, board::approve_card, "board", "approve_card")});
  r.route("/cards/{id}/assist", {op(POST, board::assist_card, "board", "assist_card")});
  r.route("/integrations/mcp", {op(GET, boardsync::mcp_servers, "board", "mcp_servers")});
  r.route("/integrations/discover", {op(POST, boardsync::discover_boards, "board", "discover_boards")});
  r.route("/projects/{id}/board-link", {op(PUT, boardsync::set_board_link, "board", "set_board_link")});
  r.route("/projects/{id}/board/sync", {op(POST, boardsync::sync_board, "board", "sync_board")});
  r.route("/projects/{id}/teammates", {op(POST, board::create_teammate, "board", "create_teammate")});
  r.route("/projects/{id}/team-config", {op(PUT, board::save_team, "board", "save_team")});
  r.route("/teammates/{id}", {op(PATCH, board::update_teammate, "board", "update_teammate"),
                              op(DELETE, board::remove_teammate, "board", "remove_teammate")});
  r.route("/uploads/{id}/{name}", {op(GET, uploads::get_upload, "uploads", "get_upload")});
  r.route("/projects/{id}/team", {op(GET, teams::project_team, "projects", "project_team")});
  r.route("/projects/suggestions", {todo(GET, "projects", "repo_suggestions")});
  r.route("/sessions/{id}/open", {todo(POST, "sessions", "open_in")});
  r.route("/sessions/{id}/chat", {op(GET, chat::chat_items, "sessions", "chat_items")});
  r.route("/sessions/{id}/permission", {op(POST, chat::answer_permission, "sessions", "answer_permission")});
  r.route("/sessions/{id}/permission-mode", {op(PUT, chat::set_permission_mode, "sessions", "set_permission_mode")});
  r.route("/sessions/{id}/model", {op(PUT, chat::set_model, "sessions", "set_model")});
  r.route("/sessions/{id}/title", {op(PUT, sessions::rename_session, "sessions", "rename_session")});
  r.route("/sessions/{id}/terminal", {op(POST, services::open_terminal, "sessions", "open_terminal")});
  r.route("/team-templates", {op(GET, teams::team_templates, "teams", "team_templates")});
  r.route("/teams",
          {op(GET, teams::list_teams, "teams", "list_teams"), op(POST, teams::create_team, "teams", "create_team")});
  r.route("/teams/suggest", {op(GET, teams::suggest_team, "teams", "suggest_team")});
  r.route("/teams/{id}", {op(GET, teams::get_team, "teams", "get_team")});
  r.route("/teams/{id}/members", {op(POST, teams::add_member, "teams", "add_member")});
  r.route("/teams/{id}/archive", {op(POST, teams::archive_team, "teams", "archive_team")});
  r.route("/teams/{id}/title", {op(PUT, teams::rename_team, "teams", "rename_team")});
  r.route("/teams/{id}/messages",
          {op(GET, teams::team_messages, "teams", "team_messages"),
           op(POST, teams::post_team_message, "teams", "post_team_message")});
  r.route("/settings",
          {op(GET, settings::get_settings, "settings", "get_settings"),
           op(PUT, settings::put_settings, "settings", "put_settings")});
  r.route("/projects/{id}/config", {todo(PUT, "projects", "save_config")});
  r.route("/projects/{id}/config/propose", {todo(POST, "projects", "propose_config")});
  r.route("/projects/{id}/config/trust",
          {op(GET, projects::config_trust, "projects", "config_trust"),
           op(POST, projects::approve_config, "projects", "approve_config")});
  r.route("/agents", {op(GET, settings::agents, "agents", "agents")});
  r.route("/sessions",
          {op(GET, sessions::list_sessions, "sessions", "list_sessions"),
           op(POST, sessions::create_session, "sessions", "create_session")});
  r.route("/sessions/{id}", {op(GET, sessions::get_session, "sessions", "get_session")});
  r.route("/sessions/{id}/input", {op(POST, sessions::input, "sessions", "input")});
  r.route("/sessions/{id}/interrupt", {op(POST, sessions::interrupt, "sessions", "interrupt")});
  r.route("/sessions/{id}/setup", {op(POST, sessions::run_setup, "sessions", "run_setup")});
  r.route("/sessions/{id}/resume", {op(POST, sessions::resume, "sessions", "resume")});
  r.route("/sessions/{id}/read", {op(POST, sessions::mark_read, "sessions", "mark_read")});
  r.route("/sessions/{id}/changes", {op(GET, changes::changes, "sessions", "changes")});
  r.route("/sessions/{id}/diff", {op(GET, changes::diff, "sessions", "diff")});
  r.route("/sessions/{id}/commit", {op(POST, changes::commit, "sessions", "commit")});
  r.route("/sessions/{id}/push", {op(POST, changes::push, "sessions", "push")});
  r.route("/sessions/{id}/archive", {op(POST, sessions::archive, "sessions", "archive")});
  r.route("/sessions/{id}/services/{name}/start",
          {op(POST, services::start_service, "sessions", "start_service")});
  r.route("/sessions/{id}/services/{name}/stop",
          {op(POST, services::stop_service, "sessions", "stop_service")});
  r.route("/sessions/{id}/checkpoints",
          {op(GET, checkpoints::checkpoints, "sessions", "checkpoints"),
           op(POST, checkpoints::create_checkpoint, "sessions", "create_checkpoint")});
  r.route("/sessions/{id}/checkpoints/{seq}/restore",
          {op(POST, checkpoints::restore_checkpoint, "sessions", "restore_checkpoint")});
  r.route("/sessions/{id}/comments", {op(POST, changes::send_comments, "sessions", "send_comments")});
  r.route("/sessions/{id}/pr",
          {op(POST, changes::create_pr, "sessions", "create_pr"),
           op(GET, changes::pr_status, "sessions", "pr_status")});
  // The WebSockets, undocumented, one at a time after every documented route.
  r.route("/ws/events", {MethodRoute{GET, events_ws::handler, std::nullopt}});
  r.route("/ws/pty/{id}", {MethodRoute{GET, pty_ws::ws_handler, std::nullopt}});
  return r;
}

}  // namespace kelvo::api
