/*
 * Answers the endpoints about the server itself straight from the shared AppState. Health, version
 * and account status look at nothing in the request; minting a code and stopping the core first
 * look up its principal and go on only for a local one. Minting answers with a code and a link
 * built around it, while shutdown only signals the state's Notify and leaves the stopping to
 * whoever waits on it.
 */
#include "core/api/system/system.h"

#include "api-types/account.h"
#include "api-types/system.h"
#include "core/account/account_service.h"
#include "core/app/version.h"
#include "core/auth/guards.h"
#include "core/auth/local_auth.h"
#include "core/host/host_identity.h"
#include "core/runtime/notify.h"
#include "core/server/problem.h"
#include "json/codec.h"

namespace kelvo::api::system {

using boost::asio::awaitable;

// The preprocessor keeps one branch, so the name is fixed when the core is built and not looked up
// on the running machine.
std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

awaitable<server::Response> health(app::AppState, server::Request&) {
  co_return server::Response::json(200, json::to_string(types::Health{true}));
}

awaitable<server::Response> version(app::AppState state, server::Request&) {
  // The values go in by position and must follow the field order of VersionInfo: two strings
  // swapped would still compile.
  types::VersionInfo info{std::string(app::kVersion), std::string(kApiVersion), state.host->id, state.host->kind,
                          std::string(build_os()), std::string(build_arch())};
  co_return server::Response::json(200, json::to_string(info));
}

awaitable<server::Response> auth_status(app::AppState state, server::Request&) {
  co_return server::Response::json(200, json::to_string(state.account->status()));
}

awaitable<server::Response> mint_one_time_code(app::AppState state, server::Request& req) {
  const auth::Principal* who = auth::principal_of(req);
  // The pointer is null when the request carries no principal, so it is tested before is_local().
  if (!who || !who->is_local()) {
    co_return server::problem_response(403, "forbidden", "Only the local desktop app or CLI can mint login codes");
  }
  auto code = state.auth->mint_otc();
  if (!code) co_return server::internal_error(code.error());
  // `localhost` and the port actually bound: the browser opens exactly this.
  std::string url = "http://localhost:" + std::to_string(state.auth->port()) + "/auth/local?code=" + *code;
  // The link is built before this line because the code is moved from here; in the other order the
  // link could carry an emptied code.
  types::OneTimeCode answer{std::move(*code), std::move(url),
                            static_cast<std::uint64_t>(auth::LocalAuth::kCodeLifetime.count())};
  co_return server::Response::json(200, json::to_string(answer));
}

awaitable<server::Response> shutdown(app::AppState state, server::Request& req) {
  const auth::Principal* who = auth::principal_of(req);
  if (!who || !who->is_local()) {
    co_return server::problem_response(403, "forbidden", "Only the local desktop app or CLI can stop the core");
  }
  // One permit: the serve loop wakes once, however many requests arrive.
  state.shutdown->notify_one();
  co_return server::Response::empty(202);
}

}  // namespace kelvo::api::system
