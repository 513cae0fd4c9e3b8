/*
 * Builds the request layers that either answer with a refusal or pass the request on to next. Both
 * ask the same LocalAuth, which they share by pointer. require_principal leaves its result in the
 * request's extensions, from where principal_of hands it to the handler.
 */
#include "core/auth/guards.h"

#include "core/auth/token.h"
#include "core/server/problem.h"

namespace kelvo::auth {

server::Response host_not_allowed() { return server::problem_response(403, "host-not-allowed", "Host not allowed"); }

server::Response origin_not_allowed() {
  return server::problem_response(403, "origin-not-allowed", "Origin not allowed");
}

server::Response unauthenticated() {
  return server::problem_response(401, "unauthenticated", "Authentication required",
                                  "Open Kelvo from the desktop app or run `kelvo open`.");
}

server::Layer check_host_origin(std::shared_ptr<const LocalAuth> auth) {
  // The captured auth lives in the lambda and not in the coroutine's frame, so the layer must
  // outlive every request it is handling.
  return [auth](server::Request& req, const server::Next& next) -> boost::asio::awaitable<server::Response> {
    // An absolute-form target names the server itself; its Host is ignored.
    auto host = req.authority ? std::optional<std::string_view>(*req.authority) : req.headers.first("host");
    // A missing host, or one with other bytes, becomes empty text, which host_allowed refuses
    // because it has no port.
    std::string_view h = host && server::is_visible_ascii(*host) ? *host : std::string_view();
    if (!auth->host_allowed(h)) co_return host_not_allowed();
    // An Origin holding other bytes is let through unexamined, like an
    // absent one: browsers never send such a value.
    auto origin = req.headers.first("origin");
    if (origin && server::is_visible_ascii(*origin) && !auth->origin_allowed(*origin)) {
      co_return origin_not_allowed();
    }
    co_return co_await next(req);
  };
}

server::Layer require_principal(std::shared_ptr<const LocalAuth> auth) {
  return [auth](server::Request& req, const server::Next& next) -> boost::asio::awaitable<server::Response> {
    auto token = bearer_or_cookie(req.headers);
    if (!token) co_return unauthenticated();
    auto principal = auth->verify(*token);
    if (!principal) co_return unauthenticated();
    // Stored by its type, which is the key principal_of looks it up with.
    req.extensions.insert(std::move(*principal));
    co_return co_await next(req);
  };
}

const Principal* principal_of(const server::Request& req) { return req.extensions.get<Principal>(); }

}  // namespace kelvo::auth
