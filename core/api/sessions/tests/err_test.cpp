/*
 * Checks how err turns an Error into a problem response: status, content type and exact JSON body.
 * A table pairs errors of different kinds, some wrapped in context, with the answer expected for
 * them, and one loop runs each through err.
 */
#include "core/api/sessions/err.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::api::sessions {
namespace {

// One row of the table: `name` labels a failure, `error` goes in, and `status` and `body` are what
// must come out.
struct Case {
  const char* name;
  Error error;
  unsigned status;
  std::string body;
};

TEST(ErrTest, MapsMarkersAndRendersTheWholeChain) {
  // Context is put in front of the message and leaves the kind alone: "project not found" wrapped
  // in "inner" and then "outer" reads "outer: inner: project not found" and is still 404.
  const Case cases[] = {
      {"not found wrapped twice", Error::not_found("project").context("inner").context("outer"), 404,
       R"({"type":"https://kelvo.invalid/problems/not-found","title":"outer: inner: project not found",)"
       R"("status":404,"detail":null})"},
      {"bare not found", Error::not_found("session"), 404,
       R"({"type":"https://kelvo.invalid/problems/not-found","title":"session not found","status":404,"detail":null})"},
      {"conflict", Error::conflict("setup is already running"), 409,
       R"({"type":"https://kelvo.invalid/problems/conflict","title":"setup is already running",)"
       R"("status":409,"detail":null})"},
      {"conflict with context keeps its kind", Error::conflict("busy").context("cannot archive"), 409,
       R"({"type":"https://kelvo.invalid/problems/conflict","title":"cannot archive: busy",)"
       R"("status":409,"detail":null})"},
      {"plain failure", Error("fatal: bad object").context("git diff failed"), 400,
       R"({"type":"https://kelvo.invalid/problems/invalid","title":"git diff failed: fatal: bad object",)"
       R"("status":400,"detail":null})"},
      {"text needing escapes", Error("say \"hi\"\n"), 400,
       R"({"type":"https://kelvo.invalid/problems/invalid","title":"say \"hi\"\n","status":400,"detail":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = err(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.first("content-type").value_or(""), "application/problem+json");
    // Compared as text, not as parsed JSON, so key order, spacing and escapes are pinned too.
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace kelvo::api::sessions
