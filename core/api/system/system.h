// The endpoints that belong to the server itself: liveness, version, the
// account's sign-in status, the browser login code, and stopping the core. None reads a body or a query.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::system {

// The API version prefix.
inline constexpr std::string_view kApiVersion = "v1";

// GET /api/v1/health, without a token: 200 {"ok":true}.
boost::asio::awaitable<server::Response> health(app::AppState state, server::Request& req);

// GET /api/v1/version: the core's version and host identity.
boost::asio::awaitable<server::Response> version(app::AppState state, server::Request& req);

// POST /api/v1/auth/local/code, master-token holder only: a one-time code
// and the login link that carries it, live for 60 seconds.
boost::asio::awaitable<server::Response> mint_one_time_code(app::AppState state, server::Request& req);

// POST /api/v1/system/shutdown, master-token holder only: 202, then the
// core stops gracefully.
boost::asio::awaitable<server::Response> shutdown(app::AppState state, server::Request& req);

// GET /api/v1/auth/status: the account's sign-in status; memory only.
boost::asio::awaitable<server::Response> auth_status(app::AppState state, server::Request& req);

// The operating-system and processor names of the build target.
std::string_view build_os();
std::string_view build_arch();

}  // namespace kelvo::api::system
