// The browser login link: GET /auth/local?code=... exchanges a one-time
// code (minted by the desktop app or the command line) for a device token,
// hands it to the browser as the `kelvo_session` cookie and sends the
// browser to the web UI.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::ui {

// 303 to "/" with the cookie; 401 (plain text) for a code that is not live;
// 400 for a missing or repeated `code`; 500 `internal` when the token cannot
// be made or stored. HEAD redeems nothing: the same answers, no cookie.
boost::asio::awaitable<server::Response> local_login(app::AppState state, server::Request& req);

// The Set-Cookie value that carries a device token for a year.
std::string session_cookie(std::string_view token);

}  // namespace kelvo::ui
