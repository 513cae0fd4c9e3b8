/*
 * Checks the plain helper functions behind the account endpoints, with no server, service or
 * coroutine running: the company id check, the HTML result page and the 502 problem reply.
 */
#include "core/api/account/handlers.h"

#include <gtest/gtest.h>

namespace kelvo::api::account {
namespace {

TEST(AccountApiTest, CompanyIds) {
  struct Case {
    std::string id;
    bool good;
  };
  // The last three cases fail for different reasons: the one with a dash has the right length but
  // a bad character, `../usage` has only 8 characters, and the final one is 24 characters plus two
  // non-ASCII bytes, so only the character test rejects it.
  const Case cases[] = {
      {"01HZY3K6Q8W2R5T7V9X1Z3B5D7", true},
      {"abcdefghijklmnopqrstuvwxyz", true},
      {"01HZY3K6Q8W2R5T7V9X1Z3B5D", false},    // 25
      {"01HZY3K6Q8W2R5T7V9X1Z3B5D7A", false},  // 27
      {"01HZY3K6Q8W2R5T7V9X1Z3B5-7", false},
      {"../usage", false},
      {"01HZY3K6Q8W2R5T7V9X1Z3B5\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto bad = bad_org_id(c.id);
    EXPECT_EQ(!bad, c.good) << c.id;
    if (bad) {
      EXPECT_EQ(bad->status, 400);
      EXPECT_NE(bad->body.find(R"("title":"Invalid company id")"), std::string::npos);
      EXPECT_NE(bad->body.find("/problems/invalid-id"), std::string::npos);
    }
  }
}

TEST(AccountApiTest, PagesAndAccountServerFailures) {
  auto page = result_page(400, "Sign-in failed", "Sign-in was cancelled (<x&y>).");
  EXPECT_EQ(page.status, 400);
  // Compares the whole page, so a change to the markup in result_page must be copied here.
  EXPECT_EQ(page.body,
            "<!doctype html><meta charset=utf-8><meta name=color-scheme content='dark light'><title>Sign-in "
            "failed</title><body style='font:16px system-ui;display:grid;place-items:center;height:90vh'><div "
            "style='text-align:center'><h1 style='font-size:22px'>Sign-in failed</h1><p>Sign-in was cancelled "
            "(&lt;x&amp;y&gt;).</p></div>");
  auto r = err(Error("connection refused").context("POST http://127.0.0.1:9/o/token/"));
  EXPECT_EQ(r.status, 502);
  // Also pins the order of the fields and of the error chain: added context first, then the cause.
  EXPECT_NE(r.body.find(R"("title":"Account server error","status":502,"detail":"POST http://127.0.0.1:9/o/token/: )"
                        R"(connection refused")"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace kelvo::api::account
