/*
 * Pins the exact JSON that problem_response writes, so a change in member order, spacing or
 * escaping fails here. The status is checked both on the response and inside the body.
 */
#include "core/server/problem.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(Problem, OneCompactObjectInFieldOrder) {
  Response r = problem_response(403, "host-not-allowed", "Host not allowed");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"type\":\"https://kelvo.invalid/problems/host-not-allowed\",\"title\":\"Host not allowed\","
            "\"status\":403,\"detail\":null}");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.first("content-type"), "application/problem+json");
}

TEST(Problem, EscapesTextAndStaysOneLine) {
  // The title and detail hold a real newline and tab; the raw strings below look for the
  // two-character escapes that must replace them.
  Response r = problem_response(409, "conflict", "say \"no\"\\ then\nstop", std::string("a\tb"));
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  EXPECT_NE(r.body.find(R"("title":"say \"no\"\\ then\nstop")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("detail":"a\tb")"), std::string::npos) << r.body;
}

TEST(Problem, StatusLineAndMemberAgree) {
  for (std::uint16_t status : {400, 401, 403, 404, 409, 500, 502}) {
    Response r = problem_response(status, "invalid", "t");
    EXPECT_EQ(r.status, status);
    // The closing comma makes the whole number match, as `detail` follows `status`.
    EXPECT_NE(r.body.find("\"status\":" + std::to_string(status) + ","), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::server
