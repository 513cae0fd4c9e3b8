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

boost::asio::awaitable<server::Response> local_login(app::AppState state, server::Request& req) {
  std::string code;
  server::Query query;
  query.required("code", code);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);

  auto token = state.auth->redeem_otc(code, auth::LocalAuth::kBrowser);
  if (!token) co_return server::internal_error(token.error());
  if (!*token) co_return server::Response::text(401, "This login link has expired. Run `kelvo open` again.");

  server::Response r = server::Response::empty(303);
  r.headers.add("location", "/");
  r.headers.add("set-cookie", session_cookie(**token));
  co_return r;
}

}  // namespace kelvo::ui
