/*
 * Checks how the account server's client builds its requests and judges answers, without a server.
 * URL building and an unusable base go through Cloud itself; the answer tests pass hand-made
 * responses or JSON straight to the free functions that decode them. Each table pairs an input
 * with the value or error text expected of it.
 */
#include "core/account/cloud.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/runtime/runtime.h"
#include "core/runtime/task.h"

namespace kelvo::account {
namespace {

TEST(CloudTest, BaseLosesTrailingSlashesAndBuildsTheAuthorizationUrl) {
  auto cloud = Cloud::make("http://127.0.0.1:9/x//").value();
  EXPECT_EQ(cloud.base(), "http://127.0.0.1:9/x");
  // The redirect address is percent-encoded, so its own ":" and "/" stay inside the one parameter.
  EXPECT_EQ(cloud.authorize_url("http://127.0.0.1:5/auth/callback", "st", "ch"),
            "http://127.0.0.1:9/x/o/authorize/?response_type=code&client_id=kelvo-core&redirect_uri=http%3A%2F%2F127."
            "0.0.1%3A5%2Fauth%2Fcallback&scope=account&state=st&code_challenge=ch&code_challenge_method=S256");
  EXPECT_EQ(form_encode({{"a b", "x&y=z~"}, {"k", ""}}), "a+b=x%26y%3Dz%7E&k=");
}

TEST(CloudTest, AnUnusableBaseFailsEveryRequest) {
  runtime::Runtime rt;
  for (const char* url : {"", "ftp://h", "not a url"}) {
    // Making the client succeeds even with a base it cannot use; the failure comes only from
    // send(), as an error that quotes the base as given.
    auto cloud = Cloud::make(url).value();
    std::string method = "GET";
    std::string path = "/v1/orgs";
    auto out = runtime::block_on(rt, cloud.send(method, path, {}, "", ""));
    ASSERT_FALSE(out) << url;
    EXPECT_EQ(out.error().cause(), "invalid account server URL `" + std::string(url) + "`");
  }
}

TEST(CloudTest, TokenAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: decodes
  };
  // Any 2xx body here must read as a TokenResponse: 201 does as well as 200, unknown keys are
  // skipped, and -1 fails because expires_in is unsigned. For a refusal the OAuth code is shown if
  // the body reads as an OAuthError; HTML or a number as the code falls back to the status line.
  const Case cases[] = {
      {200, R"({"access_token":"A","refresh_token":"R","expires_in":3600,"scope":"x"})", ""},
      {200, R"({"access_token":"A"})", ""},
      {201, R"({"expires_in":5,"access_token":"A","refresh_token":null})", ""},
      {200, R"({"refresh_token":"R"})", "missing field `access_token`"},
      {200, R"({"access_token":"A","access_token":"B"})", "duplicate field `access_token`"},
      {200, R"({"access_token":"A","expires_in":-1})", "expires_in"},
      {400, R"({"error":"invalid_grant","error_description":"no"})",
       "account server rejected the sign-in: invalid_grant"},
      {400, "<html>bad</html>", "account server rejected the sign-in: HTTP 400 Bad Request"},
      {503, "", "account server rejected the sign-in: HTTP 503 Service Unavailable"},
      {401, R"({"error":7})", "account server rejected the sign-in: HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // Despite its name, the function also returns the decoded tokens when the answer is a success.
    auto out = sign_in_error(net::HttpResponse{c.status, {}, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      EXPECT_EQ(out->access_token, "A");
    } else {
      ASSERT_FALSE(out) << c.body;
      // Only a part is compared, since the reader puts words of its own around the field's name.
      EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
    }
  }
}

TEST(CloudTest, ProblemAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  // The title stands alone without a detail. The third body has both but lacks the required type,
  // so it does not read as a CloudProblem and only the HTTP status is reported.
  const Case cases[] = {
      {403, R"({"type":"t","title":"Forbidden","detail":"Not a member"})", "Forbidden: Not a member"},
      {403, R"({"type":"t","title":"Forbidden"})", "Forbidden"},
      {403, R"({"title":"Forbidden","detail":"Not a member"})", "account server error (HTTP 403 Forbidden)"},
      {500, "oops", "account server error (HTTP 500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_failure(net::HttpResponse{c.status, {}, c.body}).message(), c.message) << c.body;
  }
}

TEST(CloudTest, ConsentArrays) {
  struct Case {
    const char* answer;
    bool granted;
  };
  // One granted analytics entry is enough, even after a refused one. The grant must be the boolean
  // true, not the text "true", inside a top-level array; entries that are not objects or have no
  // kind are passed over without failing.
  const Case cases[] = {
      {R"([{"kind":"analytics","granted":false},{"kind":"analytics","granted":true}])", true},
      {R"([{"kind":"analytics","granted":"true"}])", false},
      {R"({"kind":"analytics","granted":true})", false},
      {R"([1,"x",{"kind":"crash","granted":true},{"granted":true}])", false},
      {R"([])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants_analytics(boost::json::parse(c.answer)), c.granted) << c.answer;
}

}  // namespace
}  // namespace kelvo::account
