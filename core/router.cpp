#include "core/router.h"

#include "core/api/routes.h"
#include "core/api/account/handlers.h"
#include "core/api/hooks/handlers.h"
#include "core/auth/guards.h"
#include "core/server/trace.h"
#include "core/ui/login.h"
#include "core/ui/serve.h"

namespace kelvo {
namespace {

using server::Method;
using RouteTable = api::RouteTable;

boost::asio::awaitable<server::Response> web_ui(app::AppState, server::Request& req) {
  co_return ui::serve_asset(req);
}

}  // namespace

server::Service router(app::AppState state) {
  // The routes only: their document entries stay with the route table.
  RouteTable protected_api = api::protected_router();
  // Around every route, its 405 answer included: the caller is checked
  // before the method.
  protected_api.route_layer(auth::require_principal(state.auth));
  RouteTable api_v1 = api::public_router();
  api_v1.merge(std::move(protected_api));

  RouteTable app;
  app.nest("/api/v1", std::move(api_v1));
  app.route("/auth/local", {{Method::Get, ui::local_login, std::nullopt}});
  app.route("/auth/callback", {{Method::Get, api::account::callback, std::nullopt}});
  app.route("/hooks/{token}", {{Method::Post, api::hooks::hook, std::nullopt}});
  app.route("/hooks/{token}/tools/{name}", {{Method::Post, api::hooks::hook_tool, std::nullopt}});
  app.fallback(web_ui);
  app.layer(server::body_limit(server::kBodyLimit));
  app.layer(auth::check_host_origin(state.auth));
  app.layer(server::request_trace());
  return app.with_state(std::move(state));
}

}  // namespace kelvo
