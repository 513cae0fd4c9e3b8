#include "core/ui/login.h"

#include "core/auth/local_auth.h"
#include "core/server/extract.h"
#include "core/server/problem.h"

namespace kelvo::ui {

std::string session_cookie(std::string_view token) {
  std::string value = "kelvo_session=";
  value += token;
  value += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000";
  return value;
}

namespace {

server::Response expired() {
  return server::Response::text(401, "This login link has expired. Run `kelvo open` again.");
}

server::Response see_ui() {
  server::Response r = server::Response::empty(303);
  r.headers.add("location", "/");
  return r;
}

}  // namespace

boost::asio::awaitable<server::Response> local_login(app::AppState state, server::Request& req) {
  std::string code;
  server::Query query;
  query.required("code", code);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);

  // HEAD is safe: link previews and checkers send it, and must not spend
  // the user's one login. It answers what GET would, less the cookie.
  if (req.method == server::Method::Head) {
    if (!state.auth->otc_live(code)) co_return expired();
    co_return see_ui();
  }

  auto token = state.auth->redeem_otc(code, auth::LocalAuth::kBrowser);
  if (!token) co_return server::internal_error(token.error());
  if (!*token) co_return expired();

  server::Response r = see_ui();
  r.headers.add("set-cookie", session_cookie(**token));
  co_return r;
}

}  // namespace kelvo::ui
