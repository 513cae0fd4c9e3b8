/*
 * Requests are sent through a complete router and judged by status and body, which shows the order
 * in which the checks run. The fixture puts `check_host_origin` around the whole application and
 * `require_principal` around `/projects` alone, so a request meets the host and origin check, then
 * on the guarded path the token check, and last the handler or the method check. The one handler
 * used for every route answers with the caller it was shown, so a 200 body also tells whether a
 * principal was attached. Each test builds header lists by hand and passes them to `call`, which
 * runs the service to completion.
 */
#include "core/auth/guards.h"

#include <gtest/gtest.h>

#include "core/server/tests/run_sync.h"
#include "testing/support/temp_dir.h"

namespace kelvo::auth {
namespace {

using server::Method;
using server::Request;
using server::Response;

// Passed to `set_port`, and the port that hosts and origins are judged against. The host strings
// and targets below spell 4747 out, so they have to change together with it.
constexpr std::uint16_t kPort = 4747;
// 64 characters, the same length as the wrong token of 64 'b's used below, so that case is refused
// for its content and not for its length.
const std::string kMaster(64, 'a');

struct Nothing {};

// Reports who the handler saw as its caller.
server::Router<Nothing>::Handler who() {
  return [](Nothing, Request& req) -> boost::asio::awaitable<Response> {
    // A null principal means that no guard attached one to the request. That is what the open
    // routes and the fallback report, as "anyone".
    const Principal* p = principal_of(req);
    // The null test has to come first, and `device_id()` is dereferenced only once `is_local()`
    // has said no. A device with id 7 would give "device:7".
    co_return Response::text(200, !p ? "anyone" : p->is_local() ? "local" : "device:" + *p->device_id());
  };
}

class GuardsTest : public ::testing::Test {
 protected:
  // Mints and redeems a real code so that the tests hold a working device token, then assembles
  // the routers from the inside out. The order of the router calls decides which requests each
  // check covers.
  GuardsTest() {
    auto db = db::Db::open(dir_ / "kelvo.db");
    auth_ = std::make_shared<LocalAuth>(kMaster, *db);
    auth_->set_port(kPort);
    auto code = auth_->mint_otc();
    // The outer dereference unwraps the result of the call and the inner one the optional token,
    // which is empty when a code is not accepted. The tests need the token itself, since a code
    // can be redeemed only once.
    device_token_ = **auth_->redeem_otc(*code, "browser");

    server::Router<Nothing> open;
    open.route("/health", {{Method::Get, who(), std::nullopt}});
    server::Router<Nothing> guarded;
    guarded.route("/projects", {{Method::Get, who(), std::nullopt}, {Method::Post, who(), std::nullopt}});
    // Applied before the merge, so the token check covers `/projects` and leaves `/health` open.
    // It also wraps the method check: a DELETE without a token gets 401, not 405.
    guarded.route_layer(require_principal(auth_));
    open.merge(std::move(guarded));
    server::Router<Nothing> app;
    app.nest("/api/v1", std::move(open));
    // "/" matches no route and ends up here, so the page cases below get "anyone" with 200 once
    // they pass the host and origin check.
    app.fallback(who());
    // Added last so that it surrounds the nested routes and the fallback alike. Without that, the
    // "no host, page" case would reach the handler instead of getting 403.
    app.layer(check_host_origin(auth_));
    service_ = app.with_state(Nothing{});
  }
  // Adds the headers in the order given and keeps repeated names, which the case with two Host
  // headers depends on. No Host is supplied by default, so a case that leaves it out really sends
  // none.
  Response call(Method m, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    Request req(m, std::move(target));
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return server::testing::run_sync(service_(req));
  }

  // Declared first, so it is destroyed last: the folder holding the database file outlives `auth_`
  // and `service_`.
  kelvo::testing::TempDir dir_;
  std::shared_ptr<LocalAuth> auth_;
  std::string device_token_;
  server::Service service_;
};

const std::string kHost = "127.0.0.1:4747";
// Bodies are compared as whole strings, so the order of the keys and the explicit null for
// `detail` are part of what the tests fix.
const char* kHostRefused =
    R"({"type":"https://kelvo.invalid/problems/host-not-allowed","title":"Host not allowed","status":403,"detail":null})";
const char* kOriginRefused =
    R"({"type":"https://kelvo.invalid/problems/origin-not-allowed","title":"Origin not allowed","status":403,"detail":null})";
const char* kUnauthenticated =
    R"({"type":"https://kelvo.invalid/problems/unauthenticated","title":"Authentication required","status":401,)"
    R"("detail":"Open Kelvo from the desktop app or run `kelvo open`."})";

// The last case sends a valid master token without a Host and still expects the host refusal, so
// good credentials do not get round the outer check. With both headers bad, the host problem is
// the one reported.
TEST_F(GuardsTest, HostAndOriginAreCheckedBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no host, page", "/", {}, 403, kHostRefused},
      {"no host, health", "/api/v1/health", {}, 403, kHostRefused},
      {"foreign host", "/api/v1/health", {{"Host", "example.com:4747"}}, 403, kHostRefused},
      {"host with a byte beyond ASCII", "/", {{"Host", "localhost:4747\xC3\xA9"}}, 403, kHostRefused},
      {"both refused: host wins", "/", {{"Host", "evil:4747"}, {"Origin", "http://evil"}}, 403, kHostRefused},
      {"only the first host counts", "/", {{"Host", "evil:1"}, {"Host", kHost}}, 403, kHostRefused},
      {"foreign origin", "/", {{"Host", kHost}, {"Origin", "https://evil.example"}}, 403, kOriginRefused},
      {"empty origin", "/", {{"Host", kHost}, {"Origin", ""}}, 403, kOriginRefused},
      {"opaque origin", "/", {{"Host", kHost}, {"Origin", "null"}}, 403, kOriginRefused},
      {"origin with a byte beyond ASCII passes", "/", {{"Host", kHost}, {"Origin", "http://\xFF"}}, 200, "anyone"},
      {"the core's own page", "/", {{"Host", kHost}, {"Origin", "http://localhost:4747"}}, 200, "anyone"},
      {"the desktop shell", "/", {{"Host", kHost}, {"Origin", "kelvo://localhost"}}, 200, "anyone"},
      {"command line", "/api/v1/health", {{"Host", kHost}}, 200, "anyone"},
      {"guard refuses a protected path too", "/api/v1/projects", {{"Authorization", "Bearer " + kMaster}}, 403,
       kHostRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call(Method::Get, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 403) {
      // A refusal carries its content type and no other header. ASSERT leaves the test at once, so
      // a failure here also skips the remaining cases.
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers.first("content-type"), "application/problem+json");
    }
  }
}

TEST_F(GuardsTest, AbsoluteFormTargetIsRoutedByItsPathWhenItsAuthorityIsThisCore) {
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  const std::string bearer = "Bearer " + kMaster;
  // The expected bodies show where each target was routed. The first case must be 401, because a
  // target that missed `/projects` would reach the fallback and give "anyone" with 200. The scheme
  // may be in capitals but must be http, and the port must be present and equal 4747, so both 4748
  // and a missing port are refused.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4747/api/v1/projects", {{"Host", kHost}}, 401, kUnauthenticated},
      {"http://localhost:4747/api/v1/projects?x=1", {{"Authorization", bearer}}, 200, "local"},
      {"HTTP://127.0.0.1:4747/api/v1/projects", {{"Authorization", bearer}}, 200, "local"},
      {"http://127.0.0.1:4747", {}, 200, "anyone"},
      // The authority names the server; the Host header is not looked at.
      {"http://127.0.0.1:4747/api/v1/projects", {{"Host", "evil:1"}, {"Authorization", bearer}}, 200, "local"},
      {"http://example.com:4747/api/v1/projects", {{"Host", kHost}, {"Authorization", bearer}}, 403, kHostRefused},
      {"http://127.0.0.1:4748/", {{"Host", kHost}}, 403, kHostRefused},
      {"http://127.0.0.1/", {{"Host", kHost}}, 403, kHostRefused},
      {"http://user@127.0.0.1:4747/", {{"Host", kHost}}, 403, kHostRefused},
      {"https://127.0.0.1:4747/", {{"Host", kHost}}, 403, kHostRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = call(Method::Get, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(GuardsTest, ProtectedRoutesNeedAValidTokenOrCookie) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    // Empty means that a device is expected: its id is not known in advance, so only the "device:"
    // prefix is checked.
    std::string body;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 401, kUnauthenticated},
      {"random token", {{"Authorization", "Bearer " + std::string(64, 'b')}}, 401, kUnauthenticated},
      {"empty bearer", {{"Authorization", "Bearer "}}, 401, kUnauthenticated},
      {"master bearer", {{"Authorization", "Bearer " + kMaster}}, 200, "local"},
      {"device cookie", {{"Cookie", "theme=x; kelvo_session=" + device_token_}}, 200, ""},
      {"device bearer", {{"Authorization", "Bearer " + device_token_}}, 200, ""},
      {"refused bearer is not retried with the cookie",
       {{"Authorization", "Bearer nope"}, {"Cookie", "kelvo_session=" + device_token_}}, 401, kUnauthenticated},
      {"lower-case scheme falls back to the cookie",
       {{"Authorization", "bearer " + kMaster}, {"Cookie", "kelvo_session=" + device_token_}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // Without an accepted Host each case would stop at the outer check with 403 and say nothing
    // about tokens.
    headers.emplace_back("Host", kHost);
    // The principal check comes before the method check.
    for (Method m : {Method::Get, Method::Delete}) {
      Response r = call(m, "/api/v1/projects", headers);
      if (c.status == 401) {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(r.headers.contains("www-authenticate"));
      } else if (m == Method::Delete) {
        // `/projects` takes GET and POST only. A valid token gets DELETE past the guard and on to
        // the method check, while the same request without one was answered 401 above.
        EXPECT_EQ(r.status, 405);
      } else {
        EXPECT_EQ(r.status, 200);
        if (!c.body.empty()) {
          EXPECT_EQ(r.body, c.body);
        } else {
          // Searching backwards from position 0 can match only at the very start, so this is a
          // prefix test.
          EXPECT_EQ(r.body.rfind("device:", 0), 0u) << r.body;
        }
      }
    }
  }
  // Health never needs a token, even a bad one.
  Response health = call(Method::Get, "/api/v1/health", {{"Host", kHost}, {"Authorization", "Bearer nope"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "anyone");
}

}  // namespace
}  // namespace kelvo::auth
