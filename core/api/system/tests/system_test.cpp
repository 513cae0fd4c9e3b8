/*
 * Runs the system handlers directly, with no server or routing in between. The fixture builds an
 * AppState over a temporary database, as() makes a request with or without a principal, and
 * run_sync drives each coroutine to its response. Most expectations compare exact text, so a
 * change of wording or of JSON key order shows up here.
 */
#include "core/api/system/system.h"

#include <gtest/gtest.h>

#include "core/auth/local_auth.h"
#include "core/auth/principal.h"
#include "core/host/host_identity.h"
#include "core/runtime/notify.h"
#include "core/server/tests/run_sync.h"
#include "testing/support/temp_dir.h"

namespace kelvo::api::system {
namespace {

using server::Method;
using server::Request;
using server::Response;
using server::testing::run_sync;

class SystemTest : public ::testing::Test {
 protected:
  SystemTest() {
    auto db = db::Db::open(tmp_ / "kelvo.db");
    auto auth = std::make_shared<auth::LocalAuth>(std::string(64, 'a'), *db);
    // The login link is built from this port, so the link expected in the test holds 50123.
    auth->set_port(50123);
    auto host = std::make_shared<const host::HostIdentity>(host::HostIdentity{"01HOSTHOSTHOSTHOSTHOSTHOST"});
    // The members go in by position. Those left null are not read by the handlers tested here;
    // auth_status, which needs the account, is not called.
    state_.emplace(app::AppState{*db, nullptr, auth, nullptr, host, nullptr, std::make_shared<runtime::Notify>()});
  }

  Request as(std::optional<auth::Principal> who) {
    Request req(Method::Post, "/x");
    if (who) req.extensions.insert(*who);
    return req;
  }

  // Declared before `state_` and so destroyed after it: the directory outlives the state that
  // holds the database opened in it.
  kelvo::testing::TempDir tmp_;
  std::optional<app::AppState> state_;
};

TEST_F(SystemTest, OnlyTheMasterTokenHolderMintsAndStops) {
  // A device principal and a missing one fail different halves of the handlers' check, and both
  // must get the same refusal.
  for (auto who : {std::optional<auth::Principal>(auth::Principal::device("01DEVICE")),
                   std::optional<auth::Principal>()}) {
    auto req = as(who);
    Response mint = run_sync(mint_one_time_code(*state_, req));
    EXPECT_EQ(mint.status, 403);
    EXPECT_EQ(mint.body,
              R"({"type":"https://kelvo.invalid/problems/forbidden","title":"Only the local desktop app or CLI can mint login codes","status":403,"detail":null})");
    Response stop = run_sync(shutdown(*state_, req));
    EXPECT_EQ(stop.status, 403);
    EXPECT_EQ(stop.body,
              R"({"type":"https://kelvo.invalid/problems/forbidden","title":"Only the local desktop app or CLI can stop the core","status":403,"detail":null})");
  }

  auto local = as(auth::Principal::local());
  Response code = run_sync(mint_one_time_code(*state_, local));
  EXPECT_EQ(code.status, 200);
  EXPECT_TRUE(code.body.starts_with(R"({"code":")")) << code.body;
  // The body is matched in pieces, which leaves the code's own value out of the comparison.
  EXPECT_NE(code.body.find(R"(","url":"http://localhost:50123/auth/local?code=)"), std::string::npos) << code.body;
  EXPECT_NE(code.body.find(R"(,"expires_in_secs":60})"), std::string::npos) << code.body;

  // Two stops both answer 202; the notification keeps one permit.
  for (int i = 0; i < 2; ++i) {
    Response stop = run_sync(shutdown(*state_, local));
    EXPECT_EQ(stop.status, 202);
    EXPECT_TRUE(stop.body.empty());
    EXPECT_TRUE(stop.headers.empty());
  }
  // This wait can finish because shutdown left a permit behind; without one there would be nothing
  // to wake it.
  run_sync(state_->shutdown->notified());
}

TEST_F(SystemTest, HealthAndVersion) {
  Request req(Method::Get, "/x");
  Response h = run_sync(health(*state_, req));
  EXPECT_EQ(h.body, R"({"ok":true})");
  EXPECT_EQ(h.headers.first("content-type"), "application/json");
  Response v = run_sync(version(*state_, req));
  EXPECT_EQ(v.body, R"({"version":"0.2.4","api":"v1","host_id":"01HOSTHOSTHOSTHOSTHOSTHOST","host_kind":"local",)"
                    R"("os":")" + std::string(build_os()) + R"(","arch":")" + std::string(build_arch()) + R"("})");
}

}  // namespace
}  // namespace kelvo::api::system
