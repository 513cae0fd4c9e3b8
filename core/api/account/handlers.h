// The account endpoints: browser and device sign-in, the usage refresh,
// sign-out, the companies and their shared teams, and the browser's
// sign-in callback page.
//
// Handlers read their inputs (path, query, body last), call the account
// service and map its result. Failures of the account server answer 502
// problems of type `account-server`, title "Account server error", the
// failure's whole chain as detail (`err`); the callback page answers HTML
// ("text/html; charset=utf-8") in every case. The route table registers
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::account {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

awaitable<Response> login_browser(State state, Request& req);
awaitable<Response> login_device(State state, Request& req);
awaitable<Response> refresh(State state, Request& req);
awaitable<Response> logout(State state, Request& req);
awaitable<Response> orgs(State state, Request& req);
awaitable<Response> org_teams(State state, Request& req);
awaitable<Response> share_org_team(State state, Request& req);

// GET /auth/callback: the result page of a browser sign-in.
awaitable<Response> callback(State state, Request& req);

// 502 `account-server`, "Account server error", the chain as detail.
Response err(const Error& error);

// The company id when it is 26 ASCII letters or digits; otherwise the 400
// `invalid-id` answer ("Invalid company id").
std::optional<Response> bad_org_id(std::string_view id);

// The result page: `title` twice and the message (escaped here).
Response result_page(unsigned status, std::string_view title, std::string_view message);

}  // namespace kelvo::api::account
