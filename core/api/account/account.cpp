/*
 * Turns account requests into calls on `state.account` and the results into replies. Each
 * coroutine stops at the first problem: inputs are checked, the service is called, and the outcome
 * becomes JSON or, for the sign-in callback, an HTML page. Browser sign-in spans two requests:
 * login_browser starts it and returns the URL, and callback finishes it with the query values.
 * `state` is held by value, but `req` is a reference, so the request must outlive the coroutine.
 */
#include "core/api/account/handlers.h"

#include <cctype>
#include <utility>

#include "api-types/account.h"
#include "api-types/system.h"
#include "core/account/account_service.h"
#include "core/api/reply.h"
#include "core/auth/local_auth.h"
#include "core/host/host_identity.h"
#include "core/log/log.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/server/problem.h"
#include "core/ui/serve.h"

namespace kelvo::api::account {

Response err(const Error& error) {
  return server::problem_response(502, "account-server", "Account server error", error.message());
}

// The company calls need an account: without one no server is called, and
// the caller is told so rather than of a server fault.
std::optional<Response> not_signed_in(const State& state) {
  // An empty optional lets the caller go on; a value is the finished reply, which the caller
  // returns as it is.
  if (state.account->signed_in()) return std::nullopt;
  return server::problem_response(401, "not-signed-in", "Not signed in", "sign in first");
}

std::optional<Response> bad_org_id(std::string_view id) {
  bool good = id.size() == 26;
  // The bytes are unsigned because std::isalnum is undefined for negative values. `c < 128` keeps
  // a locale from admitting high bytes: 24 good characters plus one two-byte UTF-8 letter make 26
  // bytes, yet fail here.
  for (unsigned char c : id) good = good && c < 128 && std::isalnum(c);
  if (good) return std::nullopt;
  return server::problem_response(400, "invalid-id", "Invalid company id");
}

Response result_page(unsigned status, std::string_view title, std::string_view message) {
  // Escaped once for both places it appears; a raw `<` in the title would be read as markup.
  const std::string t = ui::html_escape(title);
  Response r;
  r.status = static_cast<std::uint16_t>(status);
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.body = "<!doctype html><meta charset=utf-8><meta name=color-scheme content='dark light'><title>" + t +
           "</title><body style='font:16px system-ui;display:grid;place-items:center;height:90vh'><div "
           "style='text-align:center'><h1 style='font-size:22px'>" +
           t + "</h1><p>" + ui::html_escape(message) + "</p></div>";
  return r;
}

awaitable<Response> login_browser(State state, Request& req) {
  auto body = co_await server::optional_json_body<types::BrowserLoginRequest>(req);
  if (!body) co_return std::move(body).rejection();
  // The result wraps an optional: when no body was sent the inner optional is empty, so no browser
  // is opened.
  const bool open = *body && (*body)->open_browser;
  auto url = state.account->start_browser_login(state.auth->port());
  if (!url) co_return server::internal_error(url.error());
  bool opened = false;
  // Only a core on a local host tries to open the browser. The URL is read here, so it may be
  // moved into the reply only afterwards.
  if (open && state.host->kind == types::HostKind::local) opened = co_await state.account->open_in_browser(*url);
  co_return json_ok(types::BrowserLogin{std::move(*url), opened});
}

awaitable<Response> callback(State state, Request& req) {
  std::optional<std::string> code, st, error;
  server::Query query;
  // The query keeps hold of these variables and `read` fills them, so they must be declared before
  // it and not be used until it succeeds.
  query.optional("code", code).optional("state", st).optional("error", error);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  auto done = co_await state.account->finish_browser_login(std::move(code), std::move(st), std::move(error));
  if (!done) {
    log::warn(log::kCore, "sign-in callback failed", {{"error", done.error().message()}});
    co_return result_page(400, "Sign-in failed", done.error().message());
  }
  // Reached only after a completed sign-in; the failure path above returns without announcing a
  // change.
  state.account->publish_auth_changed();
  co_return result_page(200, "Signed in to Kelvo", "You can close this tab and return to Kelvo.");
}

awaitable<Response> login_device(State state, Request&) {
  auto started = co_await state.account->start_device_login();
  if (!started) co_return err(started.error());
  co_return json_ok(*started);
}

awaitable<Response> refresh(State state, Request&) {
  auto done = co_await state.account->report_usage_if_due();
  // A failed usage report does not fail the request: it is logged at debug level and the current
  // status is still returned.
  if (!done) log::debug(log::kCore, "usage counters not sent", {{"error", done.error().message()}});
  co_return json_ok(state.account->status());
}

awaitable<Response> logout(State state, Request&) {
  auto status = co_await state.account->logout();
  if (!status) co_return server::internal_error(status.error());
  co_return json_ok(*status);
}

// No sign-in guard here, unlike the two company team calls below.
awaitable<Response> orgs(State state, Request&) {
  auto listed = co_await state.account->orgs();
  if (!listed) co_return err(listed.error());
  co_return json_ok(*listed);
}

awaitable<Response> org_teams(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  if (auto bad = bad_org_id(*id)) co_return std::move(*bad);
  // The id is checked first, so a malformed one answers 400 even when signed out.
  if (auto out = not_signed_in(state)) co_return std::move(*out);
  auto teams = co_await state.account->org_teams(std::move(*id));
  if (!teams) co_return err(teams.error());
  co_return json_ok(*teams);
}

awaitable<Response> share_org_team(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The same check as the listing: a decoded id such as "../usage" must
  // not retarget an authenticated call.
  if (auto bad = bad_org_id(*id)) co_return std::move(*bad);
  auto body = co_await server::json_body<types::ShareOrgTeam>(req);
  if (!body) co_return std::move(body).rejection();
  // Comes after the body is read, so a signed-out caller with an unusable body gets the body's
  // rejection, not the 401.
  if (auto out = not_signed_in(state)) co_return std::move(*out);
  auto shared = co_await state.account->share_org_team(std::move(*id), std::move(*body));
  if (!shared) co_return err(shared.error());
  co_return json_ok(*shared);
}

}  // namespace kelvo::api::account
