#include "core/server/trace.h"

#include <chrono>
#include <string>

#include "core/log/log.h"
#include "core/net/http_status.h"
#include "core/server/redact.h"

namespace kelvo::server {
namespace {

std::string_view version_text(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

}  // namespace

Layer request_trace() {
  return [](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    auto start = std::chrono::steady_clock::now();
    const bool debug = log::enabled(log::Level::debug, log::kHttpRequest);
    // Redacted only when logged: most requests are not. No layer or handler
    // rewrites the target, so a failure is logged from the request as it is.
    std::string uri = debug ? redact_target(req.target) : std::string();
    std::string_view method = method_name(req.method);
    std::string_view version = version_text(req.version);
    if (debug) {
      log::emit(log::Level::debug, log::kHttpRequest, "started processing request",
                {{"method", method}, {"uri", uri}, {"version", version}});
    }
    Response res = co_await next(req);
    // A failure whose cause is already logged (internal_error) is not
    // logged again: one failure, one error line.
    const bool failed = res.status >= 500 && res.status <= 599 && !res.failure_logged;
    if (!debug && !failed) co_return res;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string latency = std::to_string(ms.count()) + " ms";
    if (debug) {
      log::emit(log::Level::debug, log::kHttpRequest, "finished processing request",
                {{"method", method}, {"uri", uri}, {"version", version}, {"latency", latency},
                 {"status", static_cast<unsigned>(res.status)}});
    }
    if (failed) {
      if (!debug) uri = redact_target(req.target);
      std::string classification = "Status code: " + net::status_text(res.status);
      log::error(log::kHttpRequest, "response failed",
                 {{"method", method}, {"uri", uri}, {"version", version}, {"classification", classification},
                  {"latency", latency}});
    }
    co_return res;
  };
}

}  // namespace kelvo::server
